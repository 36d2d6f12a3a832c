#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/) and runs each for SECONDS (default 60),
# starting from the corpus in fuzz/corpus/<target>/ (parallel_conversion_fuzz from conversion_fuzz's).
# New inputs go to a scratch corpus; a crash is kept in fuzz/artifacts/ and fails the run. Prints
# the executions of each target.
#   fuzz/run_fuzz.sh 3600      # a long run: an hour per target
set -euo pipefail
seconds="${1:-60}"
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DISOMESH_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target free_form_reader_fuzz conversion_fuzz parallel_conversion_fuzz \
  mesh_reader_fuzz >/dev/null
mkdir -p fuzz/artifacts
status=0
for target in free_form_reader_fuzz conversion_fuzz parallel_conversion_fuzz mesh_reader_fuzz; do
  corpus="$target"
  [ "$target" = parallel_conversion_fuzz ] && corpus=conversion_fuzz
  scratch="$(mktemp -d)"
  log="$(mktemp)"
  if ! build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
      -artifact_prefix=fuzz/artifacts/"$target"- "$scratch" fuzz/corpus/"$corpus" >"$log" 2>&1; then
    echo "$target: CRASH"; grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -n 5
    status=1
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  echo "$target: ${runs:-0} executions in ${seconds} s, ${rate:-0} per second"
  rm -rf "$scratch" "$log"
done
exit "$status"
