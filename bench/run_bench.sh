#!/usr/bin/env bash
# Whole-run benchmark in one command: builds isomesh (Release) and the field-scan baseline when
# needed, generates or reuses the fields in ${ISOMESH_BENCH_DATA:-/tmp/isomesh-bench}, times
# isomesh on 1 CPU, 2 CPUs and all CPUs against the single-threaded baseline and prints the results
# table. Options go to run_bench.py:
#   --runs N, --cases a,b, --cpus 1,2,all, --save-reference DIR, --check-against DIR, --keep-meshes
# The build folder is ${ISOMESH_BUILD_DIR:-<source>/build-bench}.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ISOMESH_BUILD_DIR:-$source_dir/build-bench}"
baseline_source="${ISOMESH_FIELD_SCAN_SOURCE:-$source_dir/../shared/bench/field-scan.c}"
log="$build_dir/bench-build.log"

# The machine is shared with other builds: eight compile jobs at most.
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8

mkdir -p "$build_dir"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
fi
cmake --build "$build_dir" -j"$jobs" --target isomesh isomesh-field >>"$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }

if [ ! -f "$baseline_source" ]; then
  echo "run_bench.sh: the baseline source $baseline_source is missing (set ISOMESH_FIELD_SCAN_SOURCE)" >&2
  exit 1
fi
if [ ! -x "$build_dir/field-scan" ] || [ "$baseline_source" -nt "$build_dir/field-scan" ]; then
  cc -O2 -o "$build_dir/field-scan" "$baseline_source" -lm
fi

if [ ! -x "$build_dir/measure_run" ] || [ "$source_dir/bench/measure_run.cpp" -nt "$build_dir/measure_run" ]; then
  c++ -O2 -o "$build_dir/measure_run" "$source_dir/bench/measure_run.cpp"
fi

if [ ! -x "$build_dir/write_floor" ] || [ "$source_dir/bench/write_floor.cpp" -nt "$build_dir/write_floor" ]; then
  c++ -O2 -pthread -o "$build_dir/write_floor" "$source_dir/bench/write_floor.cpp"
fi

exec python3 "$source_dir/bench/run_bench.py" --build-dir "$build_dir" --source-dir "$source_dir" "$@"
