#!/usr/bin/env bash
# A Windows user's first steps with the ZIP alone: unpacked into a fresh Wine prefix, its folder
# put on PATH as README.txt says, a .npy array goes through import, check, the converter, export
# and view, each command typed into cmd.exe in the user's folder. The same commands run through
# the Linux build in a folder of its own, and every step's status, standard output and standard
# error and every file the two folders end with are compared byte for byte. Also checks that the ZIP holds the
# program, its files, the five tools and a README.txt with CR LF line ends.
#   tests/differential/zip_walkthrough.sh LINUX_BUILD_DIR ZIP
set -euo pipefail

linux_build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
export WINEDEBUG=-all
wine=$(command -v wine || command -v wine64)

work=$(mktemp -d /tmp/isomesh-walkthrough-XXXXXX)
export WINEPREFIX=$work/prefix
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
wineboot --init >/dev/null 2>&1
wineserver --wait

failures=0
fail() {
  failures=$((failures + 1))
  echo "WALKTHROUGH: $*"
}

# What the ZIP holds.
unzip -q "$zip" -d "$WINEPREFIX/drive_c"
kit_name=$(basename "$zip" .zip)
kit=$WINEPREFIX/drive_c/$kit_name
for file in isomesh.exe isomesh.msg matcon.dat README.txt isomesh-import.exe isomesh-check.exe \
            isomesh-export.exe isomesh-view.exe isomesh-field.exe; do
  [ -e "$kit/$file" ] || fail "the ZIP lacks $file"
done
if [ -e "$kit/README.txt" ]; then
  lines=$(wc -l <"$kit/README.txt")
  crlf=$(grep -c $'\r$' "$kit/README.txt" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "README.txt: $crlf of $lines lines end in CR LF"
fi

# The user's folder on each side: the array, and the case table copied as README.txt says.
windows_folder=$WINEPREFIX/drive_c/data
linux_folder=$work/linux
mkdir -p "$windows_folder" "$linux_folder"
"$linux_build/tests/differential/make_volumes" "$work"
cp "$work/ball-f4.npy" "$windows_folder/ball.npy"
cp "$work/ball-f4.npy" "$linux_folder/ball.npy"
(cd "$windows_folder" && "$wine" cmd /c "copy C:\\$kit_name\\matcon.dat ." >/dev/null)
cp "$source_dir/data/matcon.dat" "$linux_folder/"

# step NAME STDIN COMMAND: COMMAND as typed into cmd.exe with the ZIP's folder on PATH, and with
# the Linux build's folder on PATH; STDIN is what is typed at a prompt ('' for nothing).
steps=0
step() {
  local name="$1" answer="$2" command="$3"
  printf '%b' "$answer" >"$work/$name.answer"
  local linux_status=0 windows_status=0
  (cd "$linux_folder" && PATH="$linux_build:$PATH" sh -c "$command" <"$work/$name.answer" \
     >"$work/$name.linux.out" 2>"$work/$name.linux.err") || linux_status=$?
  (cd "$windows_folder" && "$wine" cmd /c "set PATH=C:\\$kit_name;%PATH%&& $command" \
     <"$work/$name.answer" >"$work/$name.windows.out" 2>"$work/$name.windows.err") || windows_status=$?
  steps=$((steps + 1))
  [ "$linux_status" = "$windows_status" ] || fail "$name: status $linux_status on Linux, $windows_status on Windows"
  local stream
  for stream in out err; do
    cmp -s "$work/$name.linux.$stream" "$work/$name.windows.$stream" || {
      fail "$name: the standard $stream differs"
      head -c 1500 "$work/$name.linux.$stream"
      echo "--- Windows:"
      head -c 1500 "$work/$name.windows.$stream"
    }
  done
  [ "$linux_status" = 0 ] || fail "$name: status $linux_status"
}

step import '' "isomesh-import ball.npy ball.txt --spacing 0.03,0.03,0.03 --origin -1,-1,-1 --level 2.5:ball25.msh --level 4:ball40.msh"
step check '' "isomesh-check ball.txt"
step run 'ball.txt\r\n' "isomesh"
step export-glb '' "isomesh-export ball25.msh ball40.msh -o ball.glb --sidecar ball.txt.json --flip"
step export-ply '' "isomesh-export ball25.msh -o ball.ply --sidecar ball.txt.json"
step export-stl '' "isomesh-export ball40.msh -o ball.stl"
step export-obj '' "isomesh-export ball25.msh ball40.msh -o ball.obj --sidecar ball.txt.json"
step view '' "isomesh-view ball25.msh ball40.msh -o ball.png --cut"

diff -r "$linux_folder" "$windows_folder" >"$work/files.diff" 2>&1 || {
  fail "the folders differ"
  head -c 2000 "$work/files.diff"
}
echo "zip walkthrough: $steps steps, $(ls "$linux_folder" | wc -l) files, $failures differences or failures"
[ "$failures" -eq 0 ]
