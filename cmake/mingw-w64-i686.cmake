# Cross-compiles zanth.exe for 32-bit Windows with mingw-w64 on Debian, and runs what the build
# runs (the tests) under 32-bit wine: cmake --preset windows32. 32-bit Windows is where DOS
# programs still run natively, beside the node file.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model, named in full: the win32 model has no std::thread, and installing the
# mingw-w64 meta package can point the unsuffixed names at it.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One standalone .exe that needs only the DLLs every Windows has (see the 64-bit toolchain).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine in a 32-bit prefix of this build tree's own, as on 32-bit Windows, with no 64-bit part
# that a wrong build could lean on: wine makes a prefix of the architecture WINEARCH names, and
# the prefix keeps it for every later program.
if(NOT ZANTH_WINE_PREFIX)
  set(ZANTH_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
set(ZANTH_WINE_SESSION env WINEARCH=win32 ${CMAKE_CURRENT_LIST_DIR}/wine_session.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZANTH_WINE_SESSION} run ${ZANTH_WINE_PREFIX})
