#!/usr/bin/env bash
# Builds the desktop application and starts it. Needs a desktop session (a
# display). The build has no test hooks: no WebDriver automation, no
# development server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DTLM_TESTS=OFF -DTLM_AUTOMATION=OFF \
  -DTLM_DEV_SERVER=OFF >/dev/null
cmake --build build-app -j "$(nproc)" --target tovik-lan-messenger tlm_icon
exec build-app/tovik-lan-messenger
