#!/usr/bin/env bash
# Tunnel benchmark: builds the forwarding process and the driver, starts an
# sshd on loopback and measures the forwarding component against
# "ssh -N -L" (throughput, CPU per GiB, round trips, time to the first
# byte, memory). Run as root. Arguments go to the driver, e.g.
#   bench/tunnel.sh --size-mib 256 --repeat 1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
build=${KV_BENCH_BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KV_JOBS:-$(nproc)}" --target tunnel_forwarder tunnel_bench
exec "$build/bench/tunnel_bench" --forwarder "$build/bench/tunnel_forwarder" "$@"
