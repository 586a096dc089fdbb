#!/usr/bin/env bash
# Benchmark of the main view with a store after months of use, at two sizes:
# 20 peers and 1,000 peers, each with 500 finished transfers of 4 files and a
# conversation of 1,000 messages, seeded into a stopped copy's store; then
# the real program on it under Xvfb, measured through WebKitWebDriver: the
# whole application's idle CPU and the program's own, "snapshot" posted from
# the page against the same call natively through peer-host, the page's
# script time per "snapshot" and per "speed_snapshot" poll (median and 95th
# percentile) and the page's longest main-thread task around a poll, each
# beside its target; then, on a store of one peer with 200 messages, all
# loaded, the web process's CPU at rest with the pointer resting (moved by
# the X server's test extension, as a mouse would) over the sidebar and over
# the history; and a table of them all at the end. Prints the figures; CI
# does not run it. About five minutes with the default 30 s per measurement.
#
# Builds the test program (its views allow automation) and peer-host in
# build-e2e. Needs root, Xvfb, WebKitWebDriver and python3-selenium. The
# whole run happens in a network namespace of its own with only loopback up,
# so nothing reaches the machine's network. Options go to the driver, e.g.
#   bench/chat_view.sh --seconds 60 --stores 1000 --profile 0
#   bench/chat_view.sh --stores '' --seconds 60     (only the pointer's rests)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-e2e -G Ninja -DTLM_APP=ON -DTLM_AUTOMATION=ON >/dev/null
cmake --build build-e2e --target tovik-lan-messenger peer-host
exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 -B app/tests/e2e/chat_view_bench.py --app build-e2e/tovik-lan-messenger --peer-host build-e2e/peer-host "$@"' \
  chat-view-bench "$@"
