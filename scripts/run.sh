#!/usr/bin/env bash
# Builds the desktop application and starts it. Needs a desktop session (a
# display). The build has no test hooks: no WebDriver automation, no
# development server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-app.sh
exec build-app/tovik-lan-messenger
