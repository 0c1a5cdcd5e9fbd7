# What the two Windows toolchain files share: mingw-w64 on Debian for the processor that
# ZANTH_MINGW_PROCESSOR names (x86_64 or i686), and wine to run what the build runs (the
# tests), started as ZANTH_WINE_SESSION says.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZANTH_MINGW_PROCESSOR})

# The posix thread model, named in full: the win32 model has no std::thread, and installing the
# mingw-w64 meta package can point the unsuffixed names at it.
set(CMAKE_C_COMPILER ${ZANTH_MINGW_PROCESSOR}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZANTH_MINGW_PROCESSOR}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${ZANTH_MINGW_PROCESSOR}-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZANTH_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One standalone .exe that needs only the DLLs every Windows has: without -static it needs the
# compiler's libstdc++, libgcc and winpthread DLLs, and where one is missing the program fails
# without a word (under wine with exit code 53).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine, through a script that gives it a prefix of this build tree's own and keeps one warmed
# wineserver running for all the programs the tests start (cmake/wine_session.sh).
if(NOT ZANTH_WINE_PREFIX)
  set(ZANTH_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZANTH_WINE_SESSION} run ${ZANTH_WINE_PREFIX})
