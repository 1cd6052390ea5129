#!/usr/bin/env bash
# Tunnel benchmark: builds the forwarding process and the driver, starts an
# sshd on loopback and measures the forwarding component against
# "ssh -N -L" (throughput, CPU per GiB, round trips, time to the first
# byte, memory). Run as root. Arguments go to the driver, e.g.
#   bench/tunnel.sh --size-mib 256 --repeat 1
# The two-way load (200 connections at once, 10 MiB each way, every byte
# checked; the client on all cores, then pinned to core 0):
#   bench/tunnel.sh --only load --repeat 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
build=${KV_BENCH_BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KV_JOBS:-$(nproc)}" --target tunnel_forwarder tunnel_bench
exec "$build/bench/tunnel_bench" --forwarder "$build/bench/tunnel_forwarder" "$@"
