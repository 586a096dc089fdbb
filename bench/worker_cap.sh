#!/usr/bin/env bash
# The shares of chats delivered while a crowd holds every worker of the
# request server, over several runs of the worker-cap scenario's attacks,
# each run judged against the rules' target (--judge-target), and the shares
# of identity probes answered through the unit tests' crowd patterns
# (TLM_JUDGE_TARGET). Prints every run's figures and then, per attack, the
# lowest share and how many runs reached the target. Run it on a quiet machine; on a loaded one the figures
# tell the load (prefix `taskset -c 0,1` and start busy loops on those cores
# to see two loaded cores).
#
# Needs root: the whole run happens in a network namespace of its own with
# only loopback up, and the copies in namespaces made inside it.
#   bench/worker_cap.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target peer-host network_test
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((run = 1; run <= runs; run++)); do
  echo "== run $run of $runs"
  unshare -n bash -c 'ip link set lo up && exec python3 -B app/tests/scenarios/worker_cap_scenario.py \
    --peer-host build/peer-host --judge-target -k chats' | grep -E 'delivered [0-9]+/|^FAIL|passed' | tee -a "$log" || true
  TLM_JUDGE_TARGET=1 unshare -n bash -c 'ip link set lo up && exec build/app/network_test \
    --gtest_filter="WorkerCap/NoCrowdOfIdleConnections.*"' | grep -E '^\[ pattern|FAILED  \] [0-9]' |
    sed -E 's/^\[ pattern  \] (.*): ([0-9]+)\/([0-9]+) answered \(target ([0-9]+)\)/probes past \1: answered \2\/\3 (target \4)/' |
    tee -a "$log" || true
done
echo "== lowest share per attack, and runs that reached the target"
python3 - "$log" <<'SUMMARY'
import re, sys
figures = {}
for line in open(sys.argv[1]):
    m = re.match(r"(.*): (?:delivered|answered) (\d+)/(\d+)(?: \(target (\d+)(%?)\))?", line)
    if m:
        # A target is a share in per cent, or a count of the run's figure.
        target = None if not m[4] else int(m[4]) if m[5] else 100 * int(m[4]) / int(m[3])
        figures.setdefault(m[1], []).append((int(m[2]), int(m[3]), target))
for attack, shares in figures.items():
    low = min(shares, key=lambda s: s[0] / s[1])
    target = shares[0][2]
    reached = sum(1 for d, n, _ in shares if target is None or d * 100 >= target * n)
    print(f"{attack}: lowest {low[0]}/{low[1]}", end="")
    print(f", target {target:.0f}% reached in {reached} of {len(shares)} runs" if target is not None else " (no target)")
SUMMARY
