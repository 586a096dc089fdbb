#!/usr/bin/env bash
# Benchmarks of the peer service through peer-host copies: chat delivery
# between two namespaces (median and 95th percentile over 200 messages),
# "snapshot" with 1,000 peers, 500 transfers and 1,000,000 stored messages,
# and the resident memory of an idle copy with 1,000 peers. Prints each figure
# and the file system of the data folders (every commit syncs).
#
# Needs root: the whole run happens in a network namespace of its own with
# only loopback up, and the copies in namespaces made inside it, so no traffic
# reaches the machine's own network. Options go to the driver, e.g.
#   bench/peer_service.sh --messages 500 --stored-messages 100000
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/peer-host ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target peer-host
fi
exec unshare -n bash -c 'ip link set lo up && exec python3 -B app/tests/scenarios/peer_service_bench.py --peer-host build/peer-host "$@"' \
  peer-service-bench "$@"
