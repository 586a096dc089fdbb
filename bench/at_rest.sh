#!/usr/bin/env bash
# The program at rest: a peer-host copy with 1,000 stored peers that do not
# answer and no calls; prints its CPU use over a minute and the threads it
# creates per second, beside the target. Needs root: the run happens in a
# network namespace with only loopback up (nothing reaches the machine's own
# network) and a pid namespace of its own (whose last pid counts the copy's
# threads). Options go to the driver, e.g.
#   bench/at_rest.sh --seconds 30 --peers 500
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/peer-host ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target peer-host
fi
exec unshare -n -p -f --mount-proc bash -c 'ip link set lo up && exec python3 -B app/tests/scenarios/at_rest_bench.py --peer-host build/peer-host "$@"' \
  at-rest-bench "$@"
