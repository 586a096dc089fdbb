#!/usr/bin/env bash
# What keeps a place in a full peers table, at the real bounds. First a
# flood whose devices each ping and send one 1-byte message fills the
# table of 1,000 places (125 addresses × 8 identities) with the real
# registration clock, and then an honest newcomer, the user's add by
# address, a colleague's return and a restart are judged; then a flood
# whose devices each offer one file and cancel it fills the table and goes
# on past the records' bound of 10,000, with the user's registration clock
# run 30 times as fast, as in the tests (some seven minutes). The scenario run by the tests
# does both with a smaller table and a faster clock, which reach the same
# states; this one prints the figures at full size. Each runs in a network
# namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/peer-host ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target peer-host
fi
scenario="python3 -B app/tests/scenarios/kept_places_scenario.py --peer-host build/peer-host"
unshare -n bash -c "ip link set lo up && exec $scenario -k chats --places 1000 --clock-rate 1"
exec unshare -n bash -c "ip link set lo up && exec $scenario -k offers --places 1000 --records 10000 --clock-rate 30"
