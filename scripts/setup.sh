#!/usr/bin/env bash
# Installs what building, the demo and the tests need: Debian packages (only the missing ones)
# and the npm peers pinned by package-lock.json.
#   scripts/setup.sh [--demo | --release] [PACKAGE...]
# --demo installs only what building the program and serving the demo kit need; --release only
# what scripts/release.sh needs (the MinGW-w64 cross compiler, osslsigncode to sign, openssl for a
# test certificate, zip and unzip to look into the zips; no npm peers). More Debian packages may
# follow.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --demo) mode=demo; shift ;;
  --release) mode=release; shift ;;
esac
packages=(cmake ninja-build python3 nlohmann-json3-dev)
release_packages=(g++-mingw-w64-x86-64 osslsigncode openssl zip unzip git)
case "$mode" in
  demo) packages+=(g++ libssl-dev libgtest-dev) ;;
  release) packages+=("${release_packages[@]}") ;;
  all) packages+=(g++ libssl-dev libgtest-dev "${release_packages[@]}" libarchive-tools curl chromium librsvg2-bin) ;;
esac
if [ "$mode" != release ]; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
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
[ "$mode" = release ] && exit 0
if [ ! -x node_modules/.bin/codex ] || [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ] \
   || [ ! -d node_modules/@modelcontextprotocol/sdk ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
