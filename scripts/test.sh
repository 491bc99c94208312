#!/usr/bin/env bash
# Runs every test of the project: sets up the machine, builds, runs the C++ tests
# (CTest), the sanitizer runs (thread sanitizer: the concurrency tests; address and
# undefined-behaviour sanitizers: the fuzz program's short round), the front-end
# tests and the formatting and lint check of the changed files, then prints one line
# "N passed, N failed" for the whole run.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"
jobs="$(nproc)"
build="${KV_BUILD_DIR:-$root/build}"
deps="${KV_DEPS_DIR:-$root/.deps}"
export KV_DEPS_DIR="$deps"
cmake_common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKV_DEPS_DIR=$deps")
[[ -n "${KV_MODEL_DIR:-}" ]] && cmake_common+=("-DKV_MODEL_DIR=$KV_MODEL_DIR")
results="$build/test-results"
broken=0   # suites that could not even run count as failures

bash "$here/setup.sh" || { echo "set-up failed"; echo "0 passed, 1 failed"; exit 1; }
rm -rf "$results"; mkdir -p "$results/artifacts"

# The front-end is built first: the desktop program embeds it.
if [[ -f desktop/ui/package.json ]]; then
  (cd desktop/ui && npm ci --no-audit --no-fund --loglevel=error && npm run build) > "$results/ui-build.log" 2>&1 \
    || { echo "front-end build failed (see $results/ui-build.log)"; tail -n 30 "$results/ui-build.log"; broken=$((broken + 1)); }
fi

cmake -S . -B "$build" "${cmake_common[@]}" > "$results/configure.log" 2>&1 \
  && cmake --build "$build" -j"$jobs" > "$results/build.log" 2>&1
if [[ $? -ne 0 ]]; then
  echo "build failed (see $results/build.log)"; tail -n 40 "$results/build.log" "$results/configure.log"
  echo "0 passed, 1 failed"; exit 1
fi

KV_TEST_RESULTS="$results" ctest --test-dir "$build" -j"$jobs" --timeout 1200 --output-on-failure \
  --output-junit "$results/ctest.xml" > "$results/ctest.log" 2>&1
tail -n 25 "$results/ctest.log"

# Thread-sanitizer build of the concurrency tests (tests labelled "tsan").
if grep -rqs 'LABELS.*tsan\|"tsan"' library cmake tests 2>/dev/null; then
  tsan="$build-tsan"
  if cmake -S . -B "$tsan" "${cmake_common[@]}" -DKV_SANITIZE=thread -DKV_BUILD_DESKTOP=OFF \
       -DKV_BUILD_BENCHMARKS=OFF > "$results/tsan-configure.log" 2>&1 \
     && cmake --build "$tsan" -j"$jobs" > "$results/tsan-build.log" 2>&1; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" KV_TEST_RESULTS="$results" \
      ctest --test-dir "$tsan" -L tsan -j"$jobs" --timeout 1200 --output-on-failure \
      --output-junit "$results/ctest-tsan.xml" > "$results/ctest-tsan.log" 2>&1
    tail -n 8 "$results/ctest-tsan.log"
  else
    echo "thread-sanitizer build failed (see $results/tsan-build.log)"; tail -n 30 "$results/tsan-build.log"
    broken=$((broken + 1))
  fi
fi

# AddressSanitizer and UndefinedBehaviorSanitizer build of the fuzz program (only what it needs)
# and its short fixed-seed round (tests labelled "fuzz").
asan="$build-asan"
if cmake -S . -B "$asan" "${cmake_common[@]}" -DKV_SANITIZE=address -DKV_BUILD_DESKTOP=OFF \
     -DKV_BUILD_BENCHMARKS=OFF > "$results/asan-configure.log" 2>&1 \
   && cmake --build "$asan" -j"$jobs" --target kv_fuzz > "$results/asan-build.log" 2>&1; then
  KV_TEST_RESULTS="$results" ctest --test-dir "$asan" -L fuzz --timeout 1200 --output-on-failure \
    --output-junit "$results/ctest-asan.xml" > "$results/ctest-asan.log" 2>&1
  tail -n 8 "$results/ctest-asan.log"
else
  echo "address-sanitizer build failed (see $results/asan-build.log)"; tail -n 30 "$results/asan-build.log"
  broken=$((broken + 1))
fi

if [[ -f desktop/ui/package.json && -d desktop/ui/node_modules ]]; then
  real_backend=""
  [[ -x "$build/bin/ombrix_desktop_data_analyser" ]] && real_backend="$build/bin/ombrix_desktop_data_analyser --serve"
  (cd desktop/ui && KV_TEST_RESULTS="$results" KV_BUILD_DIR="$build" KV_REAL_BACKEND_CMD="$real_backend" npm run test:ci) \
    > "$results/ui-tests.log" 2>&1
  tail -n 15 "$results/ui-tests.log"
fi

# Formatting and lint of the files this change touches (scripts/lint-changed.sh): one check.
lint_failure=""
if bash "$here/lint-changed.sh" > "$results/lint.log" 2>&1; then
  tail -n 1 "$results/lint.log"
else
  echo "formatting or lint of the changed files failed (see $results/lint.log)"; tail -n 30 "$results/lint.log"
  lint_failure='<failure message="formatting or lint of the changed files (see lint.log)"/>'
fi
printf '<testsuite name="lint" tests="1"><testcase classname="lint" name="changed files are formatted and lint-free">%s</testcase></testsuite>\n' \
  "$lint_failure" > "$results/lint.xml"

/usr/bin/python3 "$here/count_results.py" "$results" "$broken"
