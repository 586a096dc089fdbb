#!/usr/bin/env bash
# The long crash loop: two copies in network namespaces of their own, one of
# them killed with SIGKILL at random moments KILLS times (500 unless given) and
# started again, each restart checked; then the figures. Builds peer-host
# first, in the build folder $TLM_BUILD (`build`, the test build, unless set).
# Needs root (namespaces, tc); runs inside a fresh network namespace of its
# own, so nothing reaches the machine's network.
#
#   scripts/crash-loop.sh [KILLS] [--seed N]
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-500}
shift || true
build=${TLM_BUILD:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DTLM_APP=OFF >/dev/null
fi
cmake --build "$build" --target peer-host
exec unshare -n bash -c "ip link set lo up && exec python3 -B app/tests/scenarios/crash_loop_scenario.py \
  --peer-host '$build/peer-host' -k crash_loop --kills '$kills' $*"
