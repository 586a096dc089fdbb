#!/usr/bin/env bash
# Benchmarks of file transfer through peer-host copies in two namespaces
# joined by one veth pair, the receiver saving into a tmpfs: stream goodput
# against scp (unshaped) and iperf3 (shaped to 1 Gbit/s with tbf), hashing
# against openssl dgst, 100 small files against one large one, and the
# receiver's resident memory during a 4 GiB stream. Prints each figure beside
# its reference and target in one run.
#
# Needs root, iproute2 (ip, tc), util-linux (setpriv, nsenter), openssh
# (client and server), iperf3 and openssl: scripts/install-deps.sh installs
# them. The whole run happens in a network namespace of its own with only
# loopback up, so no traffic reaches the machine's own network. Options go to
# the driver, e.g.
#   bench/transfer.sh --size-mib 512 --rss-size-mib 1024
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/peer-host || ! -x build/tls-floor || ! -x build/file-steps ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target peer-host tls-floor file-steps
fi
exec unshare -n bash -c 'ip link set lo up && exec python3 -B app/tests/scenarios/transfer_bench.py --peer-host build/peer-host "$@"' \
  transfer-bench "$@"
