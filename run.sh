#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh "$root/build"
if [ -x build/station/Veltra.exe ]; then
  # The program folder is build/station/: its settings and log files go there.
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting the station under xvfb-run (a virtual X server, nothing appears on a screen)."
    echo "Stop it with Ctrl+C."
    exec xvfb-run -a -s "-screen 0 1920x1080x24" build/station/Veltra.exe "$@"
  fi
  exec build/station/Veltra.exe "$@"
fi
echo "Built the SSH client library and its tests in build/."
echo "The station program is not built yet; run ./test.sh to run the tests."
