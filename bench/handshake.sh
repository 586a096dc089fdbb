#!/usr/bin/env bash
# One request and its reply over fresh connections (identity probe, then the
# automatic TLS connection), 200 times on loopback; prints the median and the
# 95th percentile of each part (probe, the rest of the connection, each
# side's registration write, request and reply) and, in the same run, of one
# bare mutual TLS 1.3 handshake plus echo, with the ratio to its target and
# the CPU each costs. Runs in a network namespace of its own with only
# loopback up, so nothing listens on the machine's own network.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
if [[ ! -x build/handshake-bench ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target handshake-bench
fi
exec unshare -n bash -c "ip link set lo up && exec build/handshake-bench $runs"
