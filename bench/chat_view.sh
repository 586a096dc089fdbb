#!/usr/bin/env bash
# Benchmark of the main view with a full store: 1,000 peers, 500 transfers and
# a conversation of 1,000 messages seeded into a stopped copy's store, then the
# real program on it under Xvfb, measured through WebKitWebDriver: the page's
# script time per "snapshot" and per "speed_snapshot" poll (median and 95th
# percentile over a minute) and the application's idle CPU use over a minute,
# each beside its target. Prints the figures; CI does not run it.
#
# Builds the test program (its views allow automation) in build-e2e. Needs
# root, Xvfb, WebKitWebDriver and python3-selenium. The whole run happens in
# a network namespace of its own with only loopback up, so nothing reaches
# the machine's network. Options go to the driver, e.g.
#   bench/chat_view.sh --seconds 30 --peers 500
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-e2e -G Ninja -DTLM_APP=ON -DTLM_AUTOMATION=ON >/dev/null
cmake --build build-e2e --target tovik-lan-messenger
exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 -B app/tests/e2e/chat_view_bench.py --app build-e2e/tovik-lan-messenger "$@"' \
  chat-view-bench "$@"
