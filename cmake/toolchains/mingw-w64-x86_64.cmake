# Cross build for Windows x86-64 with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix), run and tested under Wine (Debian: wine64):
#   cmake --preset windows
# The -posix compilers carry the thread support that std::thread needs.
# Everything is linked statically, so distance_matrix.exe needs no DLL beside
# it, only the system DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs built here run under Wine: the tests, test discovery and the
# example. Wine keeps its state in a prefix directory inside the build tree,
# created by the first run; WINEDEBUG=-all keeps its diagnostics off the
# console of the program.
set(PMEDIAN_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the built programs")
set(PMEDIAN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the build tree")
# Wine starts without address randomisation where setarch is found
# (cmake/wine_start.cmake says why).
find_program(PMEDIAN_SETARCH setarch)
include(${CMAKE_CURRENT_LIST_DIR}/../wine_start.cmake)
pmedian_wine_start(pmedian_wine_start ${PMEDIAN_WINE} "${PMEDIAN_SETARCH}")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${PMEDIAN_WINEPREFIX} WINEDEBUG=-all ${pmedian_wine_start})
