#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh "$root/build"
status=0
(cd build && ctest --output-on-failure -j "${KV_TEST_JOBS:-4}") || status=1

# Fuzz targets: a clang build of the libraries, each target run for a bounded time.
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ scripts/build.sh "$root/build-fuzz" -DKV_FUZZ=ON
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j "${KV_TEST_JOBS:-4}") || status=1
fi
# The forwarding component's threads, once under ThreadSanitizer.
tsan_targets=$(ls tests/ssh_client/KvSSHForwarding*_test.cpp 2>/dev/null | xargs -n1 basename 2>/dev/null | sed 's/\.cpp$//' || true)
if [ -n "$tsan_targets" ]; then
  cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_STATION=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$root/build-tsan" -j "${KV_JOBS:-$(nproc)}" --target $tsan_targets
  for t in $tsan_targets; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/tests/$t" --gtest_brief=1 || status=1
  done
fi
exit $status
