#!/usr/bin/env bash
# The whole way from an array to a mesh and a picture, in one command: builds the converter and
# the companion tools (Release) when needed, makes the benchmark volume once in
# ${ISOMESH_BENCH_DATA:-/tmp/isomesh-bench}/whole-way-256, and times every step on 1 CPU, 2 CPUs
# and all CPUs beside the Python alternative. Options go to whole_way.py: --runs N, --cpus 1,2,all.
# The build folder is ${ISOMESH_BUILD_DIR:-<source>/build-bench}.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ISOMESH_BUILD_DIR:-$source_dir/build-bench}"
log="$build_dir/bench-build.log"

# The machine is shared with other builds: eight compile jobs at most.
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8

mkdir -p "$build_dir"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
fi
cmake --build "$build_dir" -j"$jobs" --target isomesh isomesh-import isomesh-check isomesh-export isomesh-view \
  >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }

if [ ! -x "$build_dir/measure_run" ] || [ "$source_dir/bench/measure_run.cpp" -nt "$build_dir/measure_run" ]; then
  c++ -O2 -o "$build_dir/measure_run" "$source_dir/bench/measure_run.cpp"
fi

exec python3 "$source_dir/bench/whole_way.py" --build-dir "$build_dir" --source-dir "$source_dir" "$@"
