#!/usr/bin/env bash
# Runs the Linux and the Windows executables (the latter under Wine) on the same generated cases
# and compares every byte of every file each run leaves, its standard output, its standard error
# and its exit status: the converter first, then the companion tools, step by step from an array
# file to the picture (import, check, the run, export, view), on a volume of each format the
# importer reads. Prints one summary line; on a difference, what differs.
#   tests/differential/compare_builds.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# With ISOMESH_DIFFERENTIAL_KEEP=1 the cases' folders are kept, and their place is printed.
set -euo pipefail

linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$windows_build/wine-prefix}
wine=$(command -v wine || command -v wine64)

work=$(mktemp -d /tmp/isomesh-differential-XXXXXX)
if [ -n "${ISOMESH_DIFFERENTIAL_KEEP:-}" ]; then
  trap 'echo "cases kept in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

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

# The companion tools. A case is a folder that each build works in through its steps; every step
# runs the tool of each build in its own copy (the Windows one under Wine, which finds isomesh.msg
# on its PATH), and compares the status, both outputs and every file of the two copies.
tool_steps=0
new_tool_case() {
  local name="$1"
  mkdir -p "$work/tools/$name/in"
  cp "$source_dir/data/matcon.dat" "$work/tools/$name/in/"
  echo "$work/tools/$name/in"
}
start_tool_case() {
  local base="$work/tools/$1"
  cp -r "$base/in" "$base/linux"
  cp -r "$base/in" "$base/windows"
  cases=$((cases + 1))
}
# tool_step CASE STDIN TOOL ARGUMENT...: STDIN is the bytes typed at the prompt, '' for none.
tool_step() {
  local name="$1" answer="$2" tool="$3"
  shift 3
  local base="$work/tools/$name"
  printf '%b' "$answer" >"$base/answer"
  local linux_status=0 windows_status=0
  (cd "$base/linux" && PATH="$linux_build:$PATH" "$linux_build/$tool" "$@" <"$base/answer" \
     >"$base/linux.out" 2>"$base/linux.err") || linux_status=$?
  (cd "$base/windows" && WINEPATH="Z:$windows_build" "$wine" "$windows_build/$tool.exe" "$@" \
     <"$base/answer" >"$base/windows.out" 2>"$base/windows.err") || windows_status=$?
  tool_steps=$((tool_steps + 1))
  local differs=()
  [ "$linux_status" = "$windows_status" ] || differs+=("exit status $linux_status vs $windows_status")
  cmp -s "$base/linux.out" "$base/windows.out" || differs+=("standard output")
  cmp -s "$base/linux.err" "$base/windows.err" || differs+=("standard error")
  diff -r "$base/linux" "$base/windows" >"$base/files.diff" 2>&1 || differs+=("files")
  if [ ${#differs[@]} -gt 0 ]; then
    failures=$((failures + 1))
    echo "DIFFERS: $name: $tool $*: ${differs[*]}"
    head -c 2000 "$base/files.diff"
    for side in linux windows; do
      echo "--- $side: standard output, then standard error"
      head -c 600 "$base/$side.out"
      head -c 600 "$base/$side.err"
    done
  fi
}

# Every tool is in both builds: one that a build lacks is a difference, named in the summary, and
# its steps are left out.
missing_tools=()
for tool in isomesh-field isomesh-import isomesh-check isomesh-export isomesh-view; do
  [ -e "$windows_build/$tool.exe" ] && [ -e "$linux_build/$tool" ] || missing_tools+=("$tool")
done
failures=$((failures + ${#missing_tools[@]}))
have() { [[ ! " ${missing_tools[*]} " =~ " $1 " ]]; }

# From a field to the files a viewer opens and the picture, for the meshes of one case: every
# export format (with the sidecar when there is one), one file per mesh, no welding, and views.
export_and_view() {
  local name="$1" sidecar="$2"
  local map=()
  [ -n "$sidecar" ] && map=(--sidecar "$sidecar")
  if have isomesh-export; then
    tool_step "$name" '' isomesh-export lo.msh hi.msh -o both.glb --flip "${map[@]}"
    tool_step "$name" '' isomesh-export lo.msh hi.msh -o both.obj "${map[@]}"
    tool_step "$name" '' isomesh-export lo.msh hi.msh -o each.ply "${map[@]}"
    tool_step "$name" '' isomesh-export hi.msh -o hi.stl --no-weld "${map[@]}"
  fi
  if have isomesh-view; then
    tool_step "$name" '' isomesh-view lo.msh hi.msh -o cut.png --cut --size 320,240
    tool_step "$name" '' isomesh-view hi.msh -o top.png --view 10,80 --size 200,150
  fi
}

# The generator's fields: check, run, export and view.
if have isomesh-field; then
  for kind in sphere gyroid; do
    name=field-$kind
    new_tool_case "$name" >/dev/null
    start_tool_case "$name"
    tool_step "$name" '' isomesh-field "$kind" 17 2 f.txt
    printf '2\r\n%s lo.msh\r\n%s hi.msh\r\n' 0.4 0.7 >"$work/tools/$name/linux/Velmoran.txt"
    [ "$kind" = gyroid ] && printf '2\r\n-0.3 lo.msh\r\n0.2 hi.msh\r\n' >"$work/tools/$name/linux/Velmoran.txt"
    cp "$work/tools/$name/linux/Velmoran.txt" "$work/tools/$name/windows/"
    have isomesh-check && tool_step "$name" '' isomesh-check f.txt
    tool_step "$name" 'f.txt\r\n' isomesh
    export_and_view "$name" ''
  done
  name=field-usage
  new_tool_case "$name" >/dev/null
  start_tool_case "$name"
  tool_step "$name" '' isomesh-field --help
  tool_step "$name" '' isomesh-field cube 10
  tool_step "$name" '' isomesh-field sphere 1290000
fi

# A user's arrays: every format and element type the importer reads, with spacing and origin
# (NIfTI brings its own), through import, check, the run, export and view.
volumes=$work/volumes
mkdir -p "$volumes"
"$linux_build/tests/differential/make_volumes" "$volumes"
grid=(--spacing 0.5,0.25,2 --origin -3,1.5,10)
import_cases=(
  "npy-f4|ball-f4.npy|${grid[*]} --level 2.5:lo.msh --level 4:hi.msh"
  "npy-f8-column|ball-f8-c.npy|--spacing 1.5,1.5,1.5 --level 2.5:lo.msh --level 4:hi.msh"
  "raw-i2-big|ball-i2-be.raw|--shape 13,10,8 --type int16 --byte-order big ${grid[*]} --level 250:lo.msh --level 400:hi.msh"
  "raw-u1-header|ball-u1-c.raw|--shape 13,10,8 --type uint8 --order column-major --header-bytes 16 --level 50:lo.msh --level 80:hi.msh"
  "nifti1|ball.nii|--level 2.5:lo.msh --level 4:hi.msh"
  "nifti2-gzip|ball.nii.gz|--level 2.5:lo.msh --level 4:hi.msh"
  "hdf5-f8|ball.h5|--dataset /grid/f8be ${grid[*]} --level 2.5:lo.msh --level 4:hi.msh"
  "hdf5-i4-axes|ball.h5|--dataset /grid/i4 --axes k,j,i ${grid[*]} --level 250:lo.msh --level 400:hi.msh"
  "npy-real|ball-f4.npy|--real --spacing 0.25,0.25,0.25 --level 2.5:lo.msh --level 4:hi.msh"
)
if have isomesh-import; then
  for entry in "${import_cases[@]}"; do
    IFS='|' read -r name volume options <<<"$entry"
    dir=$(new_tool_case "$name")
    cp "$volumes/$volume" "$dir/"
    start_tool_case "$name"
    # shellcheck disable=SC2086
    tool_step "$name" '' isomesh-import "$volume" f.txt $options
    have isomesh-check && tool_step "$name" '' isomesh-check f.txt
    tool_step "$name" 'f.txt\r\n' isomesh
    sidecar=f.txt.json
    [[ "$options" == *--real* ]] && sidecar=''
    export_and_view "$name" "$sidecar"
  done
  # A volume large enough for the importer's threads, through to a picture.
  name=import-threads
  dir=$(new_tool_case "$name")
  cp "$volumes/waves-f4.npy" "$dir/"
  start_tool_case "$name"
  tool_step "$name" '' isomesh-import waves-f4.npy f.txt "${grid[@]}" --level 0.3:lo.msh --level 0.9:hi.msh
  have isomesh-check && tool_step "$name" '' isomesh-check f.txt
  tool_step "$name" 'f.txt\r\n' isomesh
  have isomesh-export && tool_step "$name" '' isomesh-export lo.msh hi.msh -o both.glb --sidecar f.txt.json
  have isomesh-view && tool_step "$name" '' isomesh-view lo.msh hi.msh -o cut.png --cut --size 320,240
  # What the importer refuses, and a replacement refused without --force.
  name=import-refusals
  dir=$(new_tool_case "$name")
  cp "$volumes/ball-f4.npy" "$volumes/ball-i2-be.raw" "$dir/"
  start_tool_case "$name"
  tool_step "$name" '' isomesh-import missing.npy f.txt
  tool_step "$name" '' isomesh-import ball-i2-be.raw f.txt --shape 13,10,9 --type int16
  tool_step "$name" '' isomesh-import ball-f4.npy f.txt --level 1:lo.msh
  tool_step "$name" '' isomesh-import ball-f4.npy f.txt --level 2:lo.msh
  tool_step "$name" '' isomesh-import ball-f4.npy f.txt --level 2:lo.msh --force
fi
if have isomesh-check; then
  # What the checker finds: LF line ends, a level outside the values, a missing field file.
  name=check-findings
  dir=$(new_tool_case "$name")
  "$linux_build/isomesh-field" sphere 9 1 "$dir/f.txt" >/dev/null
  printf '2\n5 out.msh\n0.5 in.msh\n' >"$dir/Velmoran.txt"
  start_tool_case "$name"
  tool_step "$name" '' isomesh-check f.txt
  tool_step "$name" '' isomesh-check nothing.txt
fi
if have isomesh-export && have isomesh-view; then
  # What the mesh tools refuse: a mesh cut short, a missing one, a bad option.
  name=mesh-refusals
  dir=$(new_tool_case "$name")
  "$linux_build/isomesh-field" sphere 9 1 "$dir/f.txt" >/dev/null
  (cd "$dir" && PATH="$linux_build" "$linux_build/isomesh" <<<'f.txt' >/dev/null 2>&1)
  head -c 700 "$dir/sphere-1.msh" >"$dir/cut.msh"
  start_tool_case "$name"
  tool_step "$name" '' isomesh-export cut.msh -o c.glb
  tool_step "$name" '' isomesh-export none.msh -o c.ply
  tool_step "$name" '' isomesh-export sphere-1.msh -o c.xyz
  tool_step "$name" '' isomesh-view sphere-1.msh -o v.png --size 0,10
fi

left_out=""
[ ${#missing_tools[@]} -gt 0 ] && left_out=", missing from a build: ${missing_tools[*]}"
echo "differential check: $cases cases ($tool_steps tool steps$left_out), $failures with differences"
[ "$failures" -eq 0 ]
