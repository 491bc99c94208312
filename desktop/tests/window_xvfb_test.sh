#!/usr/bin/env bash
# The native windows under Xvfb:
#  1. the program opens its main window, the front-end loads in it and talks to
#     the backend through the host bridge, and a screenshot shows it; closing
#     the main window ends the program;
#  2. closing the report window alone leaves the main window and the program;
#  3. closing the main window while the report window is open closes both and
#     ends the program.
# Screenshots are kept under $KV_TEST_RESULTS/artifacts/ when that is set.
# Usage: window_xvfb_test.sh <program> <kv_xtool>
set -uo pipefail
program="$1"
xtool="$2"

source "$(dirname "$0")/xvfb_setup.sh"
kv_xvfb_setup "$@"

artifacts="${KV_TEST_RESULTS:+$KV_TEST_RESULTS/artifacts}"
artifacts="${artifacts:-$work/artifacts}"
mkdir -p "$artifacts"
export KV_TRACE=1
wait_for_text() {  # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wait_exit() {  # pid seconds -> exit code in $exit_code
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"; exit_code=$?
      return 0
    fi
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null
  return 1
}
screenshot() {  # name -> keeps the picture; fails when the screen stays blank
  # The page may still be painting: try for a few seconds. A blank screen has a
  # colour or two; the page has text and shapes.
  local stats colours dominant i
  for ((i = 0; i < 20; i++)); do
    stats="$("$xtool" shot "$artifacts/$1.png")" || { fail "screenshot $1"; return; }
    colours="$(sed -n 's/.*colours=\([0-9]*\).*/\1/p' <<<"$stats")"
    dominant="$(sed -n 's/.*dominant=\([0-9.]*\).*/\1/p' <<<"$stats")"
    if [[ "$colours" -ge 20 ]] && awk -v d="$dominant" 'BEGIN { exit !(d < 0.97) }'; then
      echo "screenshot $1: $stats ($artifacts/$1.png)"
      return
    fi
    sleep 0.5
  done
  fail "screenshot $1 looks blank ($stats)"
}

# 1. The main window shows the front-end; closing it ends the program.
"$program" >"$work/out1.txt" 2>"$work/err1.txt" &
pid=$!
"$xtool" wait "Visualiser" 30 || fail "the main window did not appear"
wait_for_text "$work/err1.txt" "Window main loaded ombrix://localhost/" 30 || fail "the front-end did not load"
wait_for_text "$work/err1.txt" "invoke " 30 || fail "the page never reached the backend through the host bridge"
screenshot "desktop-main-window"
"$xtool" close "Visualiser" || fail "could not ask the main window to close"
wait_exit "$pid" 15 || fail "the program did not end after its main window closed"
[[ "${exit_code:-1}" -eq 0 ]] || fail "exit code ${exit_code:-?} after closing the main window"
"$xtool" gone "Visualiser" 5 || fail "the main window is still shown"

# A session results file for the report window.
printf 'frame,face_id\n0,1\n' >"$work/home/session.csv"

# 2. Closing the report window alone leaves the main window and the program.
"$program" --open-report "$work/home/session.csv" >"$work/out2.txt" 2>"$work/err2.txt" &
pid=$!
"$xtool" wait "OMBRIX Session Report" 30 || fail "the report window did not open"
wait_for_text "$work/err2.txt" "Window report loaded ombrix://localhost/report" 30 || fail "the report page did not load"
screenshot "desktop-report-window"
"$xtool" close "OMBRIX Session Report" || fail "could not ask the report window to close"
"$xtool" gone "OMBRIX Session Report" 10 || fail "the report window did not close"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the program ended with the report window"
"$xtool" wait "Visualiser" 1 || fail "the main window closed with the report window"
"$xtool" close "Visualiser"
wait_exit "$pid" 15 || fail "the program did not end after its main window closed"

# 3. Closing the main window closes the report window and ends the program.
"$program" --open-report "$work/home/session.csv" >"$work/out3.txt" 2>"$work/err3.txt" &
pid=$!
"$xtool" wait "OMBRIX Session Report" 30 || fail "the report window did not open"
"$xtool" wait "Visualiser" 5 || fail "the main window is not shown"
"$xtool" close "Visualiser" || fail "could not ask the main window to close"
wait_exit "$pid" 15 || fail "the program did not end after its main window closed"
[[ "${exit_code:-1}" -eq 0 ]] || fail "exit code ${exit_code:-?} after closing the main window"
"$xtool" gone "OMBRIX Session Report" 3 || { fail "the report window outlived the main window"; "$xtool" list; ps -ef | grep -v grep | grep ombrix_desktop; }

if [[ $failures -ne 0 ]]; then
  for f in "$work"/err*.txt; do echo "== $f"; tail -20 "$f"; done
  exit 1
fi
echo "window test passed"
