#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh "$root/build"
if [ -x build/station/Veltra.exe ]; then
  exec build/station/Veltra.exe "$@"
fi
echo "Built the SSH client library and its tests in build/."
echo "The station program is not built yet; run ./test.sh to run the tests."
