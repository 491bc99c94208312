#!/usr/bin/env bash
# The host bridge inside the native web view (program built around the probing
# front-end of tests/probe): both windows get __KV_HOST__ with their label;
# invoke answers values and rejects with the error text; fileUrl serves a local
# video with byte ranges that the video element plays, and refuses /etc/passwd;
# events reach the report window; web storage survives a restart; native open
# and save dialogs answer null and "Cancelled" when the user closes them.
# Usage: host_bridge_xvfb_test.sh <probe program> <kv_xtool>
set -uo pipefail
program="$1"
xtool="$2"
source "$(dirname "$0")/xvfb_setup.sh"
kv_xvfb_setup "$@"

data="$XDG_DATA_HOME/com.tavisk.ombrix-desktop-data-analyser"
mkdir -p "$data"
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 3 -pix_fmt yuv420p -c:v libx264 \
  "$HOME/clip.mp4" || { echo "FAIL: ffmpeg could not make the test video"; exit 1; }
size=$(stat -c %s "$HOME/clip.mp4")

run_probe() {  # run number
  rm -f "$data"/probe-*.jpg
  "$program" --open-report "$HOME/clip.mp4" >"$work/out$1.txt" 2>"$work/err$1.txt" &
  local pid=$! i
  for ((i = 0; i < 600; i++)); do
    [[ -f "$data/probe-main.jpg" && -f "$data/probe-report.jpg" ]] && break
    # A file dialog (titled after the program) is cancelled by closing it.
    "$xtool" close "$(basename "$program")" 2>/dev/null && dialogs=$((dialogs + 1))
    sleep 0.1
  done
  "$xtool" close "Visualiser"
  for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

expect() {  # file key expected
  local got
  got="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$1" "$2" 2>/dev/null)"
  [[ "$got" == "$3" ]] || fail "$(basename "$1") $2: expected '$3', got '$got'"
}

dialogs=0
run_probe 1
[[ $dialogs -ge 2 ]] || fail "expected two file dialogs to close, closed $dialogs"
[[ -f "$data/probe-main.jpg" ]] && expect "$data/probe-main.jpg" dialogOpen "None"
[[ -f "$data/probe-main.jpg" ]] && expect "$data/probe-main.jpg" dialogSave "rejected:Cancelled"
for label in main report; do
  f="$data/probe-$label.jpg"
  if [[ ! -f "$f" ]]; then fail "the $label window did not report"; continue; fi
  echo "$label: $(cat "$f")"
  expect "$f" label "$label"
  expect "$f" frozen "True"
  expect "$f" unknown "rejected:Command sdk_cleanup not found"
  expect "$f" version "1.0.1"
  expect "$f" range "206 10 bytes 0-9/$size"
  expect "$f" passwd "403"
  expect "$f" duration "3"
  expect "$f" runs "1"
done
[[ -f "$data/probe-report.jpg" ]] && expect "$data/probe-report.jpg" events "session-refresh"

run_probe 2
[[ -f "$data/probe-main.jpg" ]] && expect "$data/probe-main.jpg" runs "2"

if [[ $failures -ne 0 ]]; then
  tail -20 "$work"/err*.txt
  exit 1
fi
echo "host bridge test passed"
