#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built, the
# unit and peer tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (with the fuzz targets), the forwarding tests under ThreadSanitizer. Exits
# non-zero on any failure.
# KV_FUZZ_SECONDS: seconds each fuzz target runs (default 45).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh "$root/build"
status=0
summary=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One line of the summary from a ctest run's output: passed and failed tests.
# Programs named after the log (that did not build or start) count one failure
# each.
ctest_line() {
  local phase=$1 log=$2 line total failed
  shift 2
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$line" ]; then
    summary+=("$phase: no result (see above)${*:+ (not run: $*)}")
    return
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  summary+=("$phase: $((total - failed)) passed, $((failed + $#)) failed${*:+ (not run: $*)}")
}

(cd build && ctest --output-on-failure -j "${KV_TEST_JOBS:-4}") 2>&1 | tee "$logs/ctest" || status=1
grep -qE '100% tests passed' "$logs/ctest" || status=1
ctest_line "ctest" "$logs/ctest"

# A clang build under AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/: each fuzz target runs for a bounded time, then the unit and
# peer tests once. A program that a sanitizer stops as it starts fails its
# test discovery, which fails its build: the build goes on with the others,
# and the program counts as failed.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
  -DKV_FUZZ_SECONDS="${KV_FUZZ_SECONDS:-45}" >/dev/null
keep_going=(-k)
[ "${CMAKE_GENERATOR:-}" = Ninja ] && keep_going=(-k 0)
cmake --build "$root/build-fuzz" -j "${KV_JOBS:-$(nproc)}" -- "${keep_going[@]}" 2>&1 | tee "$logs/sanitizer-build" ||
  status=1
mapfile -t not_started < <(sed -nE 's/.*\*\*\* \[[^]]*: ([^] ]*_test)\] Error [0-9]+.*/\1/p' "$logs/sanitizer-build" |
  xargs -rn1 basename | sort -u)
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j "${KV_TEST_JOBS:-4}") 2>&1 | tee "$logs/fuzz" || status=1
  grep -qE '100% tests passed' "$logs/fuzz" || status=1
  ctest_line "fuzz (${KV_FUZZ_SECONDS:-45} s per target)" "$logs/fuzz"
fi
(cd build-fuzz && ctest --output-on-failure -L 'unit|peer' -j "${KV_TEST_JOBS:-4}") 2>&1 | tee "$logs/sanitizers" ||
  status=1
grep -qE '100% tests passed' "$logs/sanitizers" || status=1
ctest_line "AddressSanitizer and UndefinedBehaviorSanitizer" "$logs/sanitizers" "${not_started[@]}"

# The forwarding component's threads, once under ThreadSanitizer.
tsan_targets=$(ls tests/ssh_client/KvSSHForwarding*_test.cpp 2>/dev/null | xargs -n1 basename 2>/dev/null | sed 's/\.cpp$//' || true)
if [ -n "$tsan_targets" ]; then
  cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_STATION=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$root/build-tsan" -j "${KV_JOBS:-$(nproc)}" --target $tsan_targets
  tsan_passed=0 tsan_failed=0 tsan_programs_failed=()
  for t in $tsan_targets; do
    echo "== ThreadSanitizer: $t"
    rc=0
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/tests/$t" --gtest_brief=1 2>&1 |
      tee "$logs/tsan-$t" || rc=$?
    passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$logs/tsan-$t" | tail -1)
    failed=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$logs/tsan-$t" | tail -1)
    tsan_passed=$((tsan_passed + ${passed:-0}))
    if [ "$rc" -ne 0 ]; then
      status=1
      tsan_programs_failed+=("$t")
      # A program that ThreadSanitizer stopped counts one failure at least.
      tsan_failed=$((tsan_failed + ${failed:-1}))
    fi
  done
  line="ThreadSanitizer: $tsan_passed passed, $tsan_failed failed"
  [ ${#tsan_programs_failed[@]} -eq 0 ] || line+=" (in ${tsan_programs_failed[*]})"
  summary+=("$line")
fi

echo
echo "== Summary"
for line in "${summary[@]}"; do echo "$line"; done
[ "$status" -eq 0 ] && echo "all passed" || echo "FAILED"
exit $status
