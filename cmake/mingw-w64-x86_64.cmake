# Cross-builds the Windows executables with MinGW-w64 (its -posix variant, whose C++ runtime has
# std::thread) and runs them, during the build and in ctest, under Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ISOMESH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ISOMESH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ISOMESH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ISOMESH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ISOMESH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes: the executables need no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the generator step of the build and every test. Its own chatter is silenced; the
# prefix (Wine's Windows folder tree) lives in the build tree unless one is given.
find_program(ISOMESH_WINE NAMES wine wine64 REQUIRED)
if(DEFINED ENV{WINEPREFIX})
  set(ISOMESH_WINE_PREFIX $ENV{WINEPREFIX})
else()
  set(ISOMESH_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${ISOMESH_WINE_PREFIX} ${ISOMESH_WINE})

# Under Wine the build machine's root is the drive Z:, which is how the tests spell the paths of
# the source and build trees.
set(ISOMESH_HOST_PATH_PREFIX Z:)
