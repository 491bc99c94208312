#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the desktop analyser.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
bash "$here/setup.sh"
if [[ -f "$root/desktop/ui/package.json" ]]; then
  (cd "$root/desktop/ui" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
app="$build/bin/ombrix_desktop_data_analyser"
if [[ -x "$app" ]]; then
  exec "$app" "$@"
fi
echo "Built the library: $build/bin/libKV.Quorin-lib.so (the desktop analyser is not part of this build yet)"
