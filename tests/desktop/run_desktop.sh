#!/usr/bin/env bash
# The Windows build on a desktop, as its users see it. A virtual X display with a window manager
# and Wine; the program started as a double-click starts it (from a batch file with
# `start /wait`, so that it has no standard handles), typed into with xdotool, and looked at with
# the probes of this folder: the console window's screen, a message box's text and whether it is
# in front. Every case runs in a folder of its own; the meshes are compared with the Linux
# build's. Prints one line per case and a summary; on a failure, what was seen.
#   tests/desktop/run_desktop.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -uo pipefail

linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
probes=$windows_build/tests/desktop
for tool in Xvfb openbox xdotool xwininfo; do
  command -v "$tool" >/dev/null || { echo "desktop: $tool is missing"; exit 1; }
done
wine=$(command -v wine || command -v wine64)

# The desktop's own Wine prefix, apart from the one the Windows suite runs in without a display.
# C.UTF-8 gives Wine the ANSI code page 1252 and the OEM code page 437 of an English Windows, and
# names on disk in UTF-8.
export WINEPREFIX=$windows_build/desktop-prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8 LANG=C.UTF-8

stage_start=$SECONDS
work=$(mktemp -d /tmp/isomesh-desktop-XXXXXX)
xvfb_pid='' openbox_pid=''
cleanup() {
  wineserver -k >/dev/null 2>&1
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to a minute (the machine may be loaded) until the command succeeds.
wait_until() {
  local what="$1"; shift
  local deadline=$((SECONDS + 60))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "timed out waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

# Waits up to five seconds until the command succeeds.
wait_briefly() {
  local deadline=$((SECONDS + 5))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# The display: the first free one, which Xvfb tells once it is ready for clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_told() { [ -s "$work/display" ]; }
wait_until "the X display" display_told || { cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(tr -d '\n' <"$work/display")
openbox >"$work/openbox.log" 2>&1 &
openbox_pid=$!
window_manager_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until "the window manager" window_manager_runs || { cat "$work/openbox.log"; exit 1; }
wineboot --init >/dev/null 2>&1
wineserver --wait

# The X window of the program's console, of a box with the given caption, or nothing.
console_window() { xdotool search --onlyvisible --classname conhost.exe 2>/dev/null | head -n 1; }
box_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
has_console_window() { [ -n "$(console_window)" ]; }
has_no_console_window() { [ -z "$(console_window)" ]; }
has_box() { [ -n "$(box_window "$1")" ]; }
has_a_box() { has_box PAUSE || has_box ERROR; }

# The probes, run in the case's folder; their output files land there.
probe() { "$wine" "$probes/$1.exe" "${@:2}" </dev/null; }
# Writes the console's screen into screen.txt; fails while there is no console.
read_screen() { probe console_text isomesh.exe screen.txt >/dev/null 2>&1; }
screen_shows() { read_screen && grep -qF -- "$1" screen.txt; }

failures=0 cases=0
fail() {
  echo "  FAILED: $*"
  failures=$((failures + 1))
  case_failed=1
}

# Makes the folder of a case: the program, its messages and the case table beside the inputs, as
# the ZIP unpacks them.
new_case() {
  local dir="$work/$1"
  mkdir -p "$dir"
  cp "$windows_build/isomesh.exe" "$windows_build/isomesh.msg" "$source_dir/data/matcon.dat" "$dir/"
  echo "$dir"
}

# Starts the program in the current folder as a double-click does: a batch file starts it with
# `start /wait` and then writes its exit status into status.txt, which appears only once the
# program has ended. Extra arguments go before the batch file's command (for instance taskset).
start_program() {
  local start_options="${1:-}" program="${2:-isomesh.exe}"
  rm -f status.txt
  printf '@echo off\r\nstart /wait %s %s\r\necho %%ERRORLEVEL%% >status.tmp\r\nmove /y status.tmp status.txt >nul\r\n' \
    "$start_options" "$program" >run.bat
  ${launcher:-} "$wine" cmd /c run.bat </dev/null >cmd.out 2>&1 &
}
# A path of this machine as the program sees it (its root is the drive Z:); paths with blanks
# would need quotes that start takes for a window title, and the work folder has none.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
has_status() { [ -s status.txt ]; }
exit_status() { tr -d ' \r\n' <status.txt; }

# Checks a box: its caption, its text (line ends shown as \r\n) and, when asked, that it is in
# front. Fails when it is not there.
check_box() {
  local caption="$1" text="$2" in_front="${3:-}"
  probe box_text "$caption" box.txt >/dev/null 2>&1 || { fail "no $caption box"; return; }
  [ "$(sed -n 1p box.txt)" = "$text" ] || fail "the $caption box says '$(sed -n 1p box.txt)', not '$text'"
  if [ -n "$in_front" ] && [ "$(sed -n 2p box.txt)" != foreground ]; then
    fail "the $caption box is not in front"
  fi
}

# Dismisses a box with Enter, typed into it.
dismiss_box() {
  local window
  window=$(box_window "$1")
  timeout 30 xdotool windowactivate --sync "$window" key Return
}

# Waits for the console window and the prompt on its screen.
wait_for_prompt() {
  wait_until "the console window" has_console_window &&
    wait_until "the prompt" screen_shows 'Nom del fitxer a convertir:'
}

# Types a line into the console window, as the user does, and sends it once the console shows it
# after the prompt. xdotool types a character that the keyboard's map lacks (è, Ω) through a key it
# lends for that character only while it types it, and on a loaded machine Wine has been seen to
# read the key after it was given back, so that the character never arrived: then the line is
# erased and typed again, as a user would, up to three times.
type_line() {
  local attempt
  for attempt in 1 2 3; do
    timeout 30 xdotool windowactivate --sync "$(console_window)"
    xdotool type --delay 40 -- "$1"
    wait_briefly screen_shows "convertir: $1" && break
    xdotool key --delay 40 --repeat 40 BackSpace
  done
  xdotool key Return
}

# Waits for the exit status and checks it.
expect_status() {
  wait_until "the exit status" has_status || { fail "no exit status"; return; }
  [ "$(exit_status)" = "$1" ] || fail "exit status $(exit_status), not $1"
}

# Types the answer at the prompt and checks the ERROR box that follows: its text, that it is in
# front, that the exit status comes only after it is dismissed with Enter, and that it is 4.
answer_and_expect_error() {
  local answer="$1" text="$2"
  wait_for_prompt || { fail "no console window with the prompt"; return; }
  type_line "$answer"
  { wait_until "the ERROR box" has_a_box && has_box ERROR; } || { fail "no ERROR box"; return; }
  check_box ERROR "$text" in-front
  has_status && fail "the exit status came before the box was dismissed"
  dismiss_box ERROR
  expect_status 4
}

# The meshes of a Linux run over the same inputs, in DIR/linux.
linux_reference() {
  local dir="$1"
  mkdir -p "$dir/linux"
  cp "$source_dir/data/matcon.dat" "$dir/Velmoran.txt" "$dir/linux/"
  cp "$dir/$2" "$dir/linux/field.txt"
  (cd "$dir/linux" && printf 'field.txt\r\n' | PATH="$linux_build" "$linux_build/isomesh" >/dev/null 2>&1) || true
}

begin_case() {
  cases=$((cases + 1))
  case_failed=0
  case_start=$SECONDS
  cd "$(new_case "$1")"
}
end_case() {
  local name="$1"
  if [ "$case_failed" = 0 ]; then echo "  $name: ok ($((SECONDS - case_start)) s)"; else echo "  $name: failed"; fi
  # Whatever is still open of a failed case is ended, so the next one starts on a clear desktop.
  if [ "$case_failed" != 0 ]; then wineserver -k >/dev/null 2>&1; wineserver --wait; fi
  cd "$work"
}

echo "desktop: display $DISPLAY, Wine prefix ready after $((SECONDS - stage_start)) s"

# A run that fails before the prompt: the ERROR box in front, and never a console.
begin_case before-prompt
rm matcon.dat
start_program
if wait_until "the ERROR box" has_box ERROR; then
  check_box ERROR 'The file does not exist, FILE=matcon.dat, UNIT=10.\r\n' in-front
  has_no_console_window || fail "a console window is open"
  read_screen && fail "the program has a console"
  has_status && fail "the exit status came before the box was dismissed"
  dismiss_box ERROR
  expect_status 4
else
  fail "no ERROR box"
fi
end_case before-prompt

# Types the accented field name at the prompt and checks a whole run: the console's screen (its
# six messages as they are written, the o with acute of the fourth one included), the PAUSE box
# with the console still open, the exit status only after the box, the console window gone then,
# and the same meshes as on Linux.
convert_accented_name() {
  "$linux_build/isomesh-field" sphere 23 2 "esfèra.txt" >/dev/null
  linux_reference "$PWD" "esfèra.txt"
  start_program "$@"
  wait_for_prompt || { fail "no console window with the prompt"; return; }
  type_line 'esfèra.txt'
  if wait_until "the PAUSE box" has_a_box && has_box PAUSE; then
    read_screen || fail "the console cannot be read"
    printf '%s\n' '' 'Nom del fitxer a convertir: esfèra.txt' '' 'inici de lectura de dades' \
      'Finalització de lectura de dades' 'inici dels calculs' 'Escric connexions' 'Ja estic' >expected-screen.txt
    cmp -s expected-screen.txt screen.txt || fail "the console shows:" "$(cat screen.txt)"
    check_box PAUSE ''
    has_console_window || fail "the console window went before the PAUSE box was dismissed"
    has_status && fail "the exit status came before the box was dismissed"
    dismiss_box PAUSE
    expect_status 0
    wait_until "the console window to go" has_no_console_window || fail "the console window stays"
  else
    read_screen
    fail "no PAUSE box; the console shows:" "$(cat screen.txt)"
    check_box ERROR '(none)'
  fi
  for mesh in linux/*.msh; do
    cmp -s "$mesh" "$(basename "$mesh")" || fail "$(basename "$mesh") differs from the Linux build's"
  done
}

# The program's own console, asked for at the prompt.
begin_case accented-name
convert_accented_name
end_case accented-name

# A console it inherited: started by a batch file that runs in a console window of its own
# (cmd's), the program keeps that console, talks to it the same way, and leaves it to cmd.
begin_case inherited-console
printf '@echo off\r\nisomesh.exe\r\nexit %%ERRORLEVEL%%\r\n' >in-console.bat
convert_accented_name "" "cmd /c in-console.bat"
end_case inherited-console

# The program in a folder of its own, started in the data's folder: the diagnostic still finds
# the message file beside the program. A missing field file gives the ERROR box in front of the
# console, and status 4 after it.
begin_case message-file-beside-program
mkdir program
mv isomesh.exe isomesh.msg program/
printf '1\r\n0.5 one.msh\r\n' >Velmoran.txt
start_program "/d $(windows_path "$PWD")" "$(windows_path "$PWD/program/isomesh.exe")"
answer_and_expect_error 'missing.txt' 'The file does not exist, FILE=missing.txt, UNIT=50.\r\n'
end_case message-file-beside-program

# A typed name with a character that the ANSI code page (1252) cannot hold: the run ends with a
# diagnostic that says so, rather than opening a file of a near name.
begin_case name-outside-the-code-page
printf '1\r\n0.5 one.msh\r\n' >Velmoran.txt
start_program
answer_and_expect_error 'esfΩra.txt' "A character typed at the console has no place in the code page \
the system takes file names in, so no file of that name can be opened, FILE=STDIN, UNIT=* RECORD=0, \
COLUMN=0.\\r\\n"
end_case name-outside-the-code-page

# The console window closed while the prompt waits for the answer: the wait ends, and the run
# with status 4 and no box.
begin_case console-closed-at-prompt
printf '1\r\n0.5 one.msh\r\n' >Velmoran.txt
start_program
if wait_for_prompt; then
  probe console_close isomesh.exe >/dev/null 2>&1
  closed=$?
  [ "$closed" = 0 ] || fail "the run did not end within five seconds of the close ($closed)"
  expect_status 4
  has_a_box && fail "a box waits after the console was closed"
  wait_until "the console window to go" has_no_console_window || fail "the console window stays"
else
  fail "no console window with the prompt"
fi
end_case console-closed-at-prompt

# The console window closed while the PAUSE box waits: the run is over, so the box goes at once
# and the run ends with status 0 and whole meshes.
begin_case console-closed-at-pause
"$linux_build/isomesh-field" sphere 9 1 field.txt >/dev/null
linux_reference "$PWD" field.txt
start_program
if wait_for_prompt; then
  type_line 'field.txt'
  if wait_until "the PAUSE box" has_a_box && has_box PAUSE; then
    probe console_close isomesh.exe >/dev/null 2>&1
    closed=$?
    [ "$closed" = 0 ] || fail "the run did not end within five seconds of the close ($closed)"
    expect_status 0
    has_box PAUSE && fail "the PAUSE box stays"
    for mesh in linux/*.msh; do
      cmp -s "$mesh" "$(basename "$mesh")" || fail "$(basename "$mesh") differs from the Linux build's"
    done
  else
    fail "no PAUSE box"
  fi
else
  fail "no console window with the prompt"
fi
end_case console-closed-at-pause

# The console window closed during a long sweep, as Windows closes it: the run ends by itself
# within the five seconds Windows gives, with status 4 and no box to wait for, every mesh file
# holding whole records (the start of the Linux build's mesh, cut at a record's end). Many levels
# that cut nothing make the sweep long without much output, and one CPU keeps it so on a large
# machine.
begin_case console-closed-in-sweep
"$linux_build/isomesh-field" sphere 200 1 field.txt >/dev/null
{
  printf '1500\r\n0.5 a.msh\r\n0.8 b.msh\r\n'
  for ((level = 3; level <= 1500; ++level)); do printf '9 n%d.msh\r\n' "$level"; done
} >Velmoran.txt
linux_reference "$PWD" field.txt
launcher="taskset -c 0" start_program
if wait_for_prompt; then
  type_line 'field.txt'
  opening=$(head -c 200 linux/a.msh | head -n 2 | wc -c)
  sweeping() { [ "$(stat -c %s a.msh 2>/dev/null || echo 0)" -gt "$opening" ] || has_status; }
  wait_until "the sweep" sweeping
  has_status && fail "the run ended before the sweep was under way"
  read_screen
  printf '%s\n' '' 'Nom del fitxer a convertir: field.txt' '' 'inici de lectura de dades' \
    'Finalització de lectura de dades' 'inici dels calculs' >expected-screen.txt
  cmp -s expected-screen.txt screen.txt || fail "during the sweep the console shows:" "$(cat screen.txt)"
  ended_in=$(probe console_close isomesh.exe 2>/dev/null | tr -d '\r') && closed=0 || closed=$?
  case "$closed" in
    0) ;;
    4) fail "the run was still going five seconds after the close" ;;
    *) fail "the close could not be delivered ($closed)" ;;
  esac
  expect_status 4
  has_box ERROR && fail "an ERROR box waits after the console was closed"
  wait_until "the console window to go" has_no_console_window || fail "the console window stays"
  for mesh in a.msh b.msh; do
    size=$(stat -c %s "$mesh")
    full=$(stat -c %s "linux/$mesh")
    cmp -s -n "$size" "$mesh" "linux/$mesh" || fail "$mesh is not the start of the Linux build's"
    [ "$(tail -c 2 "$mesh" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$mesh ends in a cut record"
    [ "$size" -lt "$full" ] || fail "$mesh is whole: the close came after the sweep"
  done
  echo "  the run ended ${ended_in:-?} ms after the close, a.msh at $(stat -c %s a.msh) of $(stat -c %s linux/a.msh) bytes"
else
  fail "no console window with the prompt"
fi
end_case console-closed-in-sweep

echo "desktop: $cases cases, $failures failures, $((SECONDS - stage_start)) s"
[ "$failures" = 0 ]
