# Cross-builds the Windows executables with MinGW-w64 (its -posix variant, whose C++ runtime has
# std::thread) and runs them, during the build and in ctest, under Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ISOMESH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ISOMESH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ISOMESH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ISOMESH_MINGW_PREFIX}-windres)

# The companion tools' libraries for MinGW (cmake/mingw-libraries.sh builds them) are looked up in
# ISOMESH_MINGW_LIBRARIES, by default mingw-libraries in the build tree, and beside MinGW's own.
if(NOT ISOMESH_MINGW_LIBRARIES)
  set(ISOMESH_MINGW_LIBRARIES ${CMAKE_BINARY_DIR}/mingw-libraries)
endif()
get_filename_component(ISOMESH_MINGW_LIBRARIES ${ISOMESH_MINGW_LIBRARIES} ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ISOMESH_MINGW_LIBRARIES)
set(CMAKE_FIND_ROOT_PATH ${ISOMESH_MINGW_LIBRARIES} /usr/${ISOMESH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes: the executables need no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)
# HDF5's package file lies in share/cmake itself, where a search does not look; taken from there,
# the host's compiler wrapper (which names the Linux library) is never asked.
set(HDF5_DIR ${ISOMESH_MINGW_LIBRARIES}/share/cmake)
set(HDF5_USE_STATIC_LIBRARIES ON)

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
