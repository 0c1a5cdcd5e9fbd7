# Cross-compiles zanth.exe for 32-bit Windows with mingw-w64 on Debian, and runs what the build
# runs (the tests) under 32-bit wine: cmake --preset windows32. 32-bit Windows is where DOS
# programs still run natively, beside the node file.
set(ZANTH_MINGW_PROCESSOR i686)
# Wine in a 32-bit prefix of this build tree's own, as on 32-bit Windows, with no 64-bit part
# that a wrong build could lean on: wine makes a prefix of the architecture WINEARCH names, and
# the prefix keeps it for every later program.
set(ZANTH_WINE_SESSION env WINEARCH=win32 ${CMAKE_CURRENT_LIST_DIR}/wine_session.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
