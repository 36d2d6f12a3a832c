#!/usr/bin/env bash
# Runs the Linux and the Windows executables (the latter under Wine) on the same generated cases
# and compares every byte of every file each run leaves, its standard output, its standard error
# and its exit status. Prints one summary line; on a difference, what differs.
#   tests/differential/compare_builds.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail

linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$windows_build/wine-prefix}
wine=$(command -v wine || command -v wine64)

work=$(mktemp -d /tmp/isomesh-differential-XXXXXX)
trap 'rm -rf "$work"' EXIT

cases=0
failures=0

# Makes the folder of one case: the shipped case table and the example's answer file.
new_case() {
  local name="$1"
  mkdir -p "$work/$name/in"
  cp "$source_dir/data/matcon.dat" "$work/$name/in/"
  echo "$work/$name/in"
}

# Runs both programs on a copy of the case folder each and compares what they leave.
# answer: the bytes typed at the prompt; with_messages: whether isomesh.msg is on PATH and beside
# the program (without it, copies of the programs alone in a folder run).
run_case() {
  local name="$1" answer="$2" with_messages="${3:-yes}"
  local base="$work/$name"
  cp -r "$base/in" "$base/linux"
  cp -r "$base/in" "$base/windows"
  printf '%b' "$answer" >"$base/answer"
  local linux_path=/nonexistent windows_path='Z:\nonexistent'
  local linux_program=$linux_build/isomesh windows_program=$windows_build/isomesh.exe
  if [ "$with_messages" = yes ]; then
    linux_path=$linux_build
    windows_path="Z:$windows_build"
  else
    mkdir -p "$work/alone"
    cp "$linux_program" "$windows_program" "$work/alone/"
    linux_program=$work/alone/isomesh windows_program=$work/alone/isomesh.exe
  fi
  local linux_status=0 windows_status=0
  (cd "$base/linux" && PATH="$linux_path" "$linux_program" <"$base/answer" \
     >"$base/linux.out" 2>"$base/linux.err") || linux_status=$?
  (cd "$base/windows" && WINEPATH="$windows_path" "$wine" "$windows_program" \
     <"$base/answer" >"$base/windows.out" 2>"$base/windows.err") || windows_status=$?
  cases=$((cases + 1))
  local differs=()
  [ "$linux_status" = "$windows_status" ] || differs+=("exit status $linux_status vs $windows_status")
  cmp -s "$base/linux.out" "$base/windows.out" || differs+=("standard output")
  cmp -s "$base/linux.err" "$base/windows.err" || differs+=("standard error")
  diff -r "$base/linux" "$base/windows" >"$base/files.diff" 2>&1 || differs+=("files")
  if [ ${#differs[@]} -gt 0 ]; then
    failures=$((failures + 1))
    echo "DIFFERS: $name: ${differs[*]}"
    head -c 2000 "$base/files.diff"
    for side in linux windows; do
      echo "--- $side: standard output, then standard error"
      od -c "$base/$side.out" | head -5
      od -c "$base/$side.err" | head -5
    done
  fi
}

# Every kind of generated field, at several sizes and level counts.
for kind in sphere gyroid noise; do
  for size_levels in "2 1" "9 3" "23 7" "40 60"; do
    read -r size levels <<<"$size_levels"
    dir=$(new_case "$kind-$size-$levels")
    "$linux_build/isomesh-field" "$kind" "$size" "$levels" "$dir/field.txt" >/dev/null
    run_case "$kind-$size-$levels" 'field.txt\r\n'
  done
done

# The count that 53-bit rounding would change: a = 4.9, h = 0.1225 gives 81 points an axis.
dir=$(new_case precision)
{
  printf '6561\r\n4.9 0.05 0.05\r\n0.1225\r\nvalues\r\n'
  for ((index = 0; index < 81; ++index)); do printf '%d.5\r\n' $((index % 3)); done
} >"$dir/field.txt"
printf '2\r\n0.7 low.msh\r\n1.2 high.msh\r\n' >"$dir/Velmoran.txt"
run_case precision 'field.txt\r\n'

# The failures: each case starts from a small good one and spoils one thing.
good_case() {
  local dir
  dir=$(new_case "$1")
  "$linux_build/isomesh-field" sphere 6 2 "$dir/field.txt" >/dev/null
  echo "$dir"
}
dir=$(good_case no-case-table); rm "$dir/matcon.dat"; run_case no-case-table 'field.txt\r\n'
dir=$(good_case no-level-list); rm "$dir/Velmoran.txt"; run_case no-level-list 'field.txt\r\n'
dir=$(good_case no-field-file); run_case no-field-file 'missing.txt\r\n'
dir=$(good_case empty-answer); run_case empty-answer ''
dir=$(good_case short-case-table); head -n 200 "$dir/matcon.dat" >"$dir/t" && mv "$dir/t" "$dir/matcon.dat"
run_case short-case-table 'field.txt\r\n'
dir=$(good_case bad-case-row); sed -i '7s/^[0-9]*/13/' "$dir/matcon.dat"; run_case bad-case-row 'field.txt\r\n'
dir=$(good_case lf-line-ends); printf '1\n0.5 a.msh\n' >"$dir/Velmoran.txt"; run_case lf-line-ends 'field.txt\r\n'
dir=$(good_case bad-number); printf '1\r\n1.5.2 a.msh\r\n' >"$dir/Velmoran.txt"; run_case bad-number 'field.txt\r\n'
dir=$(good_case zero-repeat); printf '1\r\n0*0.5 a.msh\r\n' >"$dir/Velmoran.txt"; run_case zero-repeat 'field.txt\r\n'
dir=$(good_case huge-count); printf '99999999999\r\n' >"$dir/Velmoran.txt"; run_case huge-count 'field.txt\r\n'
dir=$(good_case short-field); head -c 300 "$dir/field.txt" >"$dir/t" && mv "$dir/t" "$dir/field.txt"
run_case short-field 'field.txt\r\n'
dir=$(good_case same-mesh-twice); printf '2\r\n0.5 a.msh\r\n0.6 a.msh\r\n' >"$dir/Velmoran.txt"
run_case same-mesh-twice 'field.txt\r\n'
dir=$(good_case mesh-is-input); printf '2\r\n0.5 a.msh\r\n0.6 field.txt\r\n' >"$dir/Velmoran.txt"
run_case mesh-is-input 'field.txt\r\n'
dir=$(good_case replaced-mesh); printf 'old content\r\n' >"$dir/sphere-1.msh"; run_case replaced-mesh 'field.txt\r\n'
dir=$(good_case missing-folder); printf "1\r\n0.5 'nowhere/a.msh'\r\n" >"$dir/Velmoran.txt"
run_case missing-folder 'field.txt\r\n'
dir=$(good_case no-message-file); run_case no-message-file 'missing.txt\r\n' no
dir=$(good_case quoted-answer); run_case quoted-answer "  'field.txt' more words\r\n"
dir=$(good_case zero-spacing); printf '8\r\n0.5 0.5 0.5\r\n0\r\nvalues\r\n' >"$dir/field.txt"
run_case zero-spacing 'field.txt\r\n'

echo "differential check: $cases cases, $failures with differences"
[ "$failures" -eq 0 ]
