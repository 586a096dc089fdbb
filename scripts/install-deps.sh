#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libsqlite3-dev sqlite3 nlohmann-json3-dev libzip-dev libbrotli-dev
  libgtest-dev googletest
  clang-16 libclang-rt-16-dev
  iproute2 util-linux python3 unzip zip
  iperf3 ethtool
  openssh-client openssh-server
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  webkit2gtk-driver xvfb xauth xclip python3-selenium fonts-noto-cjk
  desktop-file-utils
)
# The machine's own Node.js serves when there is one; Debian's otherwise.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's packages, exactly as the committed lock file names them.
web=$(cd "$(dirname "$0")/../app/web" && pwd)
if [[ ! -f "$web/node_modules/.package-lock.json" || "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]]; then
  echo "install-deps: npm ci in app/web"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
