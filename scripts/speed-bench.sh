#!/usr/bin/env bash
# The speed benchmark: every figure of the library's and the desktop's speed in one run, as plain
# lines `name: value unit`, each compared figure on the line beside it.
#
#   bash scripts/speed-bench.sh [build folder] [seconds of video (20)]
#
# Needs a build with benchmarks (the default) and FFmpeg; the test videos are made at run time
# from Debian's libdlib19.1 example photographs. The front-end's own live loop (Chromium's fake
# camera through the page) is measured too when desktop/ui has its packages and Chromium is
# installed. Several minutes; the figures vary with the machine's load, the ratios less so.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-20}"
bin="$build/bin"
for tool in library_speed_bench analysis_bench live_bench ombrix_desktop_data_analyser; do
  [[ -x "$bin/$tool" ]] || { echo "$bin/$tool not built (cmake --build $build)" >&2; exit 1; }
done
figures() { grep -aoE '^[a-z0-9_]+: .*' || true; }
status=0

echo "# library: 1280x720 at 30 fps, uncapped, every analysis on; init in fresh processes"
"$bin/library_speed_bench" --frames $((seconds * 15)) 2>/dev/null | figures || status=1
echo "# desktop: run_video_analysis on ${seconds} s 1280x720 30 fps videos; paced against unpaced results"
"$bin/analysis_bench" "$seconds" 2>/dev/null | figures || status=1
echo "# live loop: 640x360 camera frames of one face through the loopback transport"
"$bin/live_bench" 15 2>/dev/null | figures || status=1
if [[ -d "$root/desktop/ui/node_modules" && -x "${KV_CHROMIUM:-/usr/bin/chromium}" ]]; then
  echo "# live view in Chromium with a fake 640x360 camera, against the same program"
  (cd "$root/desktop/ui" && KV_BUILD_DIR="$build" KV_BENCH_SECONDS=15 node scripts/bench-live.mjs 2>/dev/null) | figures
fi
exit $status
