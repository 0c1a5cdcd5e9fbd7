# Cross-compiles zanth.exe for 64-bit Windows with mingw-w64 on Debian, and runs what the build
# runs (the tests) under wine: cmake --preset windows.
set(ZANTH_MINGW_PROCESSOR x86_64)
set(ZANTH_WINE_SESSION ${CMAKE_CURRENT_LIST_DIR}/wine_session.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
