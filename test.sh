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
exit $status
