#!/usr/bin/env bash
# Builds the program that the run command starts, build-app/tovik-lan-messenger:
# a release build with no test hooks (no WebDriver automation, no development
# server). Expects what scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DTLM_TESTS=OFF -DTLM_AUTOMATION=OFF \
  -DTLM_DEV_SERVER=OFF >/dev/null
cmake --build build-app -j "$(nproc)" --target tovik-lan-messenger tlm_icon
