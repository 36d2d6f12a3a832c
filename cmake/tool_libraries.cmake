# How the configure step names a library that a companion tool lacks: on Linux the Debian package
# that brings it; in the MinGW-w64 cross-build the library built for that toolchain, which is
# what is missing there (the Debian package may well be installed: it is for Linux).
set(ISOMESH_DEBIAN_PACKAGE_CLI11 libcli11-dev)
set(ISOMESH_DEBIAN_PACKAGE_nlohmann_json nlohmann-json3-dev)
set(ISOMESH_DEBIAN_PACKAGE_xtensor libxtensor-dev)
set(ISOMESH_DEBIAN_PACKAGE_NIFTI libnifti2-dev)
set(ISOMESH_DEBIAN_PACKAGE_HDF5 libhdf5-dev)
set(ISOMESH_DEBIAN_PACKAGE_assimp libassimp-dev)
set(ISOMESH_DEBIAN_PACKAGE_PNG libpng-dev)

# isomesh_missing_libraries(OUT LIBRARY...): the libraries of the list whose LIBRARY_FOUND is false.
function(isomesh_missing_libraries out)
  set(missing "")
  foreach(library ${ARGN})
    if(NOT ${library}_FOUND)
      list(APPEND missing ${library})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# isomesh_skip_tool(TOOL LIBRARY...): says that TOOL is left out and which libraries it lacks.
function(isomesh_skip_tool tool)
  list(JOIN ARGN ", " names)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    message(STATUS "${tool} is not built: no MinGW-w64 build of ${names} in "
                   "${ISOMESH_MINGW_LIBRARIES} (cmake/mingw-libraries.sh ${ISOMESH_MINGW_LIBRARIES} "
                   "builds them from Debian's sources)")
  else()
    set(packages "")
    foreach(library ${ARGN})
      list(APPEND packages ${ISOMESH_DEBIAN_PACKAGE_${library}})
    endforeach()
    list(JOIN packages " " packages)
    message(STATUS "${tool} is not built: ${names} not found (Debian: apt-get install ${packages})")
  endif()
endfunction()
