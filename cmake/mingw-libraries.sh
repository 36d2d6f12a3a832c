#!/usr/bin/env bash
# Builds the companion tools' libraries for the Windows build from Debian's source packages, with
# the project's MinGW-w64 toolchain file, as static libraries in PREFIX (default
# build-win/mingw-libraries): libpng, NIfTI (nifti2 and znz), HDF5's C library, minizip and Assimp
# with only the exporters the tools write (PLY, STL, OBJ, glTF) and the importers of the same four
# formats (the glTF exporter is built on its importer's document model, and the tools' tests read
# their files back). zlib for MinGW
# is Debian's libz-mingw-w64-dev. Only the libraries are built: no tests, tools, examples or
# documentation. The four builds run at the same time, each with every CPU.
#   cmake/mingw-libraries.sh [PREFIX]
# Needs dpkg-dev (apt-get source), cmake, ninja-build, pkg-config, libutfcpp-dev (a header the
# mesh library includes), MinGW-w64 and Wine; adds a deb-src entry for the binary packages'
# mirror when apt has none. Run again, it rebuilds only what is not yet installed in PREFIX.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mkdir -p "${1:-build-win/mingw-libraries}" && cd "${1:-build-win/mingw-libraries}" && pwd)
toolchain=$source_dir/cmake/mingw-w64-x86_64.cmake
work=$prefix/work
logs=$prefix/logs
mkdir -p "$work" "$logs"
jobs=$(nproc)
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$prefix/wine-prefix}

# apt-get source needs the source indexes of the same mirror and suites as the binary packages.
if ! apt-cache showsrc zlib 2>/dev/null | grep -q '^Package:'; then
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/isomesh-deb-src.sources
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/isomesh-deb-src.list
  fi
  apt-get update -qq >/dev/null
fi

# Unpacks one source package into work/NAME, with Debian's patches applied. A security update's
# source may be missing from the mirror while its binary is there: then the newest version that
# can be fetched is taken (a security fix does not change what these libraries write).
fetch() {
  local package="$1" target="$work/$1"
  [ -d "$target" ] && return 0
  local download="$work/download-$package"
  rm -rf "$download" && mkdir -p "$download"
  local version fetched=no
  for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV -u); do
    if (cd "$download" && apt-get source -qq --download-only "$package=$version" >/dev/null 2>&1); then
      fetched=yes
      break
    fi
  done
  [ "$fetched" = yes ] || { echo "mingw-libraries: cannot fetch the source of $package" >&2; return 1; }
  (cd "$download" && dpkg-source -q -x ./*.dsc "$target" >/dev/null 2>&1)
  rm -rf "$download"
}

# Configures, builds and installs one CMake project into PREFIX with the toolchain file. The
# configure step runs in the build folder: a check program run under Wine leaves its answer in the
# current folder.
cmake_build() {
  local name="$1" source="$2"; shift 2
  mkdir -p "$work/build-$name"
  cd "$work/build-$name"
  cmake -S "$source" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DISOMESH_MINGW_LIBRARIES="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$work/build-$name" -j"$jobs"
  cmake --install "$work/build-$name"
}

build_png() {
  fetch libpng1.6
  cmake_build png "$work/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF \
    -DPNG_TESTS=OFF -Dld-version-script=OFF
}

build_nifti() {
  fetch nifticlib
  cmake_build nifti "$work/nifticlib" -DNIFTI_BUILD_APPLICATIONS=OFF -DUSE_NIFTICDF_CODE=OFF \
    -DUSE_NIFTI2_CODE=ON -DUSE_CIFTI_CODE=OFF -DUSE_FSL_CODE=OFF -DNIFTI_INSTALL_NO_DOCS=ON
}

build_hdf5() {
  fetch hdf5
  # HDF5 takes MinGW's unistd.h for a POSIX system and includes sys/wait.h with it, which MinGW
  # lacks and the library does not use there: an empty one stands in.
  mkdir -p "$work/hdf5-compat/sys"
  : >"$work/hdf5-compat/sys/wait.h"
  # H5detect, which describes the target's number types, runs under Wine during the build.
  cmake_build hdf5 "$work/hdf5" -DCMAKE_C_FLAGS="-I$work/hdf5-compat" -DBUILD_STATIC_LIBS=ON -DONLY_SHARED_LIBS=OFF \
    -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_HL_LIB=OFF \
    -DHDF5_BUILD_CPP_LIB=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_DOC=OFF \
    -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF -DHDF5_ENABLE_THREADSAFE=OFF \
    -DHDF5_ENABLE_PARALLEL=OFF -DHDF5_NO_PACKAGES=ON -DHDF5_ENABLE_EMBEDDED_LIBINFO=OFF
}

# Assimp reads zip archives through minizip (Debian keeps it out of Assimp's source): the two
# sources it needs become a static library with a pkg-config file, which is how Assimp finds it.
build_assimp() {
  fetch minizip
  fetch assimp
  local minizip="$work/minizip" objects="$work/build-minizip"
  mkdir -p "$objects" "$prefix/include/minizip" "$prefix/lib/pkgconfig"
  for source in ioapi unzip; do
    x86_64-w64-mingw32-gcc-posix -O2 -c "$minizip/$source.c" -I"$minizip" -I/usr/x86_64-w64-mingw32/include \
      -o "$objects/$source.o"
  done
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libminizip.a" "$objects/ioapi.o" "$objects/unzip.o"
  cp "$minizip/ioapi.h" "$minizip/unzip.h" "$minizip/crypt.h" "$prefix/include/minizip/"
  printf '%s\n' "prefix=$prefix" 'Name: minizip' 'Description: zip archive reading' 'Version: 1.1' \
    'Cflags: -I${prefix}/include/minizip' 'Libs: -L${prefix}/lib -lminizip -lz' >"$prefix/lib/pkgconfig/minizip.pc"
  # Debian's patch for its own draco library is taken back out: the tools use no compression.
  local assimp="$work/assimp"
  if [ ! -e "$assimp/.draco-reverted" ]; then
    (cd "$assimp" && patch -s -R -p1 <debian/patches/use-system-libdraco.patch && touch .draco-reverted)
  fi
  # The UTF-8 header is Debian's header-only libutfcpp-dev, seen through a folder of its own so
  # that no other host header comes into the Windows build.
  mkdir -p "$work/utf8cpp"
  cp -r /usr/include/utf8cpp/. "$work/utf8cpp/"
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
    cmake_build assimp "$assimp" -DCMAKE_CXX_FLAGS="-I$work/utf8cpp" \
    -DASSIMP_BUILD_ASSIMP_TOOLS=OFF -DASSIMP_BUILD_TESTS=OFF -DASSIMP_BUILD_SAMPLES=OFF \
    -DASSIMP_BUILD_DOCS=OFF -DASSIMP_BUILD_ZLIB=OFF -DASSIMP_WARNINGS_AS_ERRORS=OFF \
    -DASSIMP_INSTALL_PDB=OFF -DASSIMP_IGNORE_GIT_HASH=ON -DASSIMP_NO_EXPORT=OFF \
    -DASSIMP_BUILD_ALL_IMPORTERS_BY_DEFAULT=OFF -DASSIMP_BUILD_ALL_EXPORTERS_BY_DEFAULT=OFF \
    -DASSIMP_BUILD_PLY_EXPORTER=ON -DASSIMP_BUILD_STL_EXPORTER=ON -DASSIMP_BUILD_OBJ_EXPORTER=ON \
    -DASSIMP_BUILD_GLTF_EXPORTER=ON \
    -DASSIMP_BUILD_PLY_IMPORTER=ON -DASSIMP_BUILD_STL_IMPORTER=ON -DASSIMP_BUILD_OBJ_IMPORTER=ON \
    -DASSIMP_BUILD_GLTF_IMPORTER=ON
  # Assimp's package file names minizip as pkg-config gave it, by name alone; a program linked
  # against it gets the library's place in PREFIX instead.
  sed -i 's#;minizip;#;${_IMPORT_PREFIX}/lib/libminizip.a;#' "$prefix"/lib/cmake/assimp-*/assimpTargets.cmake
}

# The header-only libraries (CLI11, nlohmann-json, xtensor and xtl) are Debian's, copied with
# their package files into PREFIX so that the Windows build sees them and no other host header.
# xtensor's package file moves from lib/x86_64-linux-gnu/cmake to lib/cmake, one folder less
# deep, so it climbs one folder less to find its headers.
copy_header_libraries() {
  mkdir -p "$prefix/include" "$prefix/share/cmake" "$prefix/lib/cmake/xtensor"
  cp -r /usr/include/CLI /usr/include/nlohmann /usr/include/xtensor /usr/include/xtl "$prefix/include/"
  [ -e /usr/include/xtensor.hpp ] && cp /usr/include/xtensor.hpp "$prefix/include/"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json /usr/share/cmake/xtl "$prefix/share/cmake/"
  cp /usr/lib/x86_64-linux-gnu/cmake/xtensor/*.cmake "$prefix/lib/cmake/xtensor/"
  sed -i '0,/^get_filename_component(_IMPORT_PREFIX "${_IMPORT_PREFIX}" PATH)$/{//d}' \
    "$prefix/lib/cmake/xtensor/xtensorTargets.cmake"
}
[ -e "$prefix/include/CLI/CLI.hpp" ] || copy_header_libraries

# The copyright files of everything linked into the tools, for the ZIP: Debian's, which hold each
# library's licence text.
copy_licences() {
  mkdir -p "$prefix/licences"
  local package
  for package in libpng1.6 nifticlib hdf5 minizip assimp; do
    cp "$work/$package/debian/copyright" "$prefix/licences/$package.txt"
  done
  for package in libz-mingw-w64-dev libcli11-dev nlohmann-json3-dev libxtensor-dev xtl-dev \
                 libutfcpp-dev mingw-w64-common gcc-mingw-w64-base; do
    cp "/usr/share/doc/$package/copyright" "$prefix/licences/$package.txt"
  done
}

# Each library in the background with its own log; a library already installed is skipped.
declare -A done_mark=([png]=include/png.h [nifti]=include/nifti/nifti2_io.h [hdf5]=include/hdf5.h
                      [assimp]=include/assimp/Exporter.hpp)
pids=()
names=()
for name in png nifti hdf5 assimp; do
  [ -e "$prefix/${done_mark[$name]}" ] && continue
  "build_$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=()
for index in "${!pids[@]}"; do
  wait "${pids[$index]}" || failed+=("${names[$index]}")
done
for name in "${failed[@]}"; do
  echo "mingw-libraries: $name failed; the end of $logs/$name.log:" >&2
  tail -n 30 "$logs/$name.log" >&2
done
[ ${#failed[@]} -eq 0 ]
copy_licences
