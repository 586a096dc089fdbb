#!/usr/bin/env bash
# Front-end development: the page served by Vite's development server (with
# hot reload) on http://127.0.0.1:1421/, shown by a build of the application
# that loads it from there instead of the embedded copy. Needs a desktop
# session. Never a build to hand out: its windows trust the server's origin.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-dev -G Ninja -DTLM_TESTS=OFF -DTLM_AUTOMATION=OFF -DTLM_DEV_SERVER=ON >/dev/null
cmake --build build-dev -j "$(nproc)" --target tovik-lan-messenger

(cd app/web && exec npm run dev) &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
until (exec 3<>/dev/tcp/127.0.0.1/1421) 2>/dev/null; do sleep 0.2; done
build-dev/tovik-lan-messenger
