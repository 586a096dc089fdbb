#!/usr/bin/env bash
# A full peers table under attack. First what a new device's registration
# holds the database lock for, with the table full and the records of
# given-away devices at their bound (registration-bench: the give-way and
# the refusal, median, 95th percentile and most); then the full-size flood
# over the network: the flooding host takes Alice's address for a moment,
# then registers 1,600 addresses × 7 identities (about 11,200), while Bob
# chats every 2 s. The scenario run by the tests floods with 150 addresses,
# which reaches the same state (a full table that refuses the flood but one
# device a grace); this one prints how long the full flood takes and Bob's
# chats through it. Each runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-2000}
addresses=${2:-1600}
if [[ ! -x build/registration-bench || ! -x build/peer-host ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target registration-bench peer-host
fi
unshare -n bash -c "ip link set lo up && exec build/registration-bench $runs"
exec unshare -n bash -c "ip link set lo up && exec python3 -B app/tests/scenarios/registration_scenario.py \
  --peer-host build/peer-host -k alice --flood-addresses $addresses"
