#!/usr/bin/env bash
# Installs what building, the demo and the tests need: Debian packages (only the missing ones)
# and the npm peers pinned by package-lock.json.
#   scripts/setup.sh [--demo] [PACKAGE...]
# --demo installs only what building the program and serving the demo kit need; more Debian
# packages may follow.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ python3 nlohmann-json3-dev libssl-dev libgtest-dev)
if [ "${1:-}" = "--demo" ]; then
  shift
else
  packages+=(g++-mingw-w64-x86-64 libarchive-tools curl openssl chromium librsvg2-bin)
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The host's real command-line program, a peer for the demo and the tests; the official MCP SDK
# for the probe's interoperability test; playwright-core with axe-core for the browser tests
# (they drive Debian's chromium; no browser is downloaded).
if [ ! -x node_modules/.bin/codex ] || [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ] \
   || [ ! -d node_modules/@modelcontextprotocol/sdk ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
