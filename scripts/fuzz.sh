#!/usr/bin/env bash
# A long round of the mutation-fuzz program (tests/fuzz/kv_fuzz.cpp), built with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/ (only the program and what it needs).
#
#   bash scripts/fuzz.sh                                  # 30 minutes over every target, a fresh seed
#   bash scripts/fuzz.sh --seconds 7200 --seed 5 --target neutral-store
#
# Findings are printed and saved in build-asan/fuzz-findings/ (one file each; replay one with
# build-asan/bin/kv_fuzz --replay TARGET FILE). The exit code is 1 when there was any.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"
deps="${KV_DEPS_DIR:-$root/.deps}"
export KV_DEPS_DIR="$deps"
asan="${KV_BUILD_DIR:-$root/build}-asan"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKV_DEPS_DIR=$deps" -DKV_SANITIZE=address -DKV_BUILD_DESKTOP=OFF
            -DKV_BUILD_BENCHMARKS=OFF)
[[ -n "${KV_MODEL_DIR:-}" ]] && cmake_args+=("-DKV_MODEL_DIR=$KV_MODEL_DIR")

bash "$here/setup.sh"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$asan" "${cmake_args[@]}" && cmake --build "$asan" -j"$(nproc)" --target kv_fuzz; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "the fuzz program did not build"
  exit 2
fi

args=("$@")
((${#args[@]})) || args=(--seconds 1800 --seed "$(date +%s)")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec "$asan/bin/kv_fuzz" --out "$asan/fuzz-findings" "${args[@]}"
