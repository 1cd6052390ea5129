#!/usr/bin/env bash
# Configures and builds the project in build/ (or the folder given as $1).
# KV_BUILD_TARGETS, when set, builds only those targets (and what they need).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
jobs=${KV_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${KV_BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $KV_BUILD_TARGETS
else
  cmake --build "$dir" -j "$jobs"
fi
