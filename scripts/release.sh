#!/usr/bin/env bash
# Makes the release of one kit in one command:
#
#   scripts/release.sh [--jobs N] KIT_SOURCES OUT_DIR
#
# KIT_SOURCES is a folder laid out like tools/demo-kit (tools.json and packages/). The Windows
# executable for that kit is cross-built in a build folder of its own (CORVANE_RELEASE_BUILD_DIR,
# default build/release; only the corvane-setup target) with N compile jobs (default: the
# machine's processors), the kit checked as a Windows kit (build_kit.py --windows: a server Windows
# cannot start is refused), and OUT_DIR (absent or empty) receives:
#   corvane-setup.exe          the executable, signed when asked (below)
#   NAME-VERSION-offline.zip   executable, collection.json, detect.ps1 and one package folder per tool
#   NAME-VERSION-online.zip    executable, collection.json and detect.ps1 (only for a kit with "download")
#   archives/ID.zip            the packages an online kit downloads, to publish at their address
#   SHA256SUMS                 the SHA-256 of every file above
# and standard output one line per artefact (the build's own output goes to standard error, with
# how long each step took). scripts/setup.sh --release installs what it needs.
#
# Signing: with CORVANE_SIGN_PKCS12 (a PKCS#12 file) and CORVANE_SIGN_PASSWORD_FILE (a file
# holding its password) set, the executable is signed with Authenticode by osslsigncode before it
# is zipped: SHA-256, no time-stamp server, the signing time fixed to SOURCE_DATE_EPOCH. The
# password is read from its file, never put on a command line.
#
# The same sources give the same bytes on every run: SOURCE_DATE_EPOCH (default: the time of the
# repository's last commit) is every zip entry's time and the signing time, zip entries are
# sorted with fixed modes, and the executable carries no link time stamp.
set -euo pipefail

usage() {
  echo "usage: scripts/release.sh [--jobs N] KIT_SOURCES OUT_DIR" >&2
  exit 64
}
JOBS=$(nproc 2>/dev/null || echo 2)
case "${1:-}" in
  --jobs|-j) [ $# -ge 2 ] || usage; JOBS=$2; shift 2 ;;
  --jobs=*) JOBS=${1#--jobs=}; shift ;;
esac
[ $# -eq 2 ] || usage
case "$JOBS" in
  ''|*[!0-9]*|0) echo "release: --jobs takes a whole number of compile jobs, not \"$JOBS\"" >&2; exit 64 ;;
esac
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SOURCES=$(realpath -e "$1")
OUT=$(realpath -m "$2")
BUILD=$(realpath -m "${CORVANE_RELEASE_BUILD_DIR:-$ROOT/build/release}")
if [ ! -f "$SOURCES/tools.json" ]; then
  echo "release: no tools.json in $SOURCES" >&2
  exit 1
fi
if [ -e "$OUT" ] && [ -n "$(ls -A "$OUT")" ]; then
  echo "release: $OUT is not empty; give a new or empty folder" >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH
signing=no
if [ -n "${CORVANE_SIGN_PKCS12:-}" ] || [ -n "${CORVANE_SIGN_PASSWORD_FILE:-}" ]; then
  for file in "${CORVANE_SIGN_PKCS12:-}" "${CORVANE_SIGN_PASSWORD_FILE:-}"; do
    if [ ! -f "$file" ]; then
      echo "release: signing needs both CORVANE_SIGN_PKCS12 and CORVANE_SIGN_PASSWORD_FILE naming files" >&2
      exit 1
    fi
  done
  command -v osslsigncode >/dev/null || { echo "release: osslsigncode is not installed" >&2; exit 1; }
  signing=yes
fi

# Runs one step, its output on standard error, and says how long it took.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@" >&2
  echo "release: $name took $((SECONDS - start)) s" >&2
}

step configure cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_KIT_FOR_WINDOWS=ON \
  -DCORVANE_KIT_SOURCE_DIR="$SOURCES"
step "build ($JOBS jobs)" nice cmake --build "$BUILD" --target corvane-setup --parallel "$JOBS"

mkdir -p "$OUT"
if [ "$signing" = yes ]; then
  step sign osslsigncode sign -pkcs12 "$CORVANE_SIGN_PKCS12" -readpass "$CORVANE_SIGN_PASSWORD_FILE" -h sha256 \
    -time "$SOURCE_DATE_EPOCH" -in "$BUILD/kit/corvane-setup.exe" -out "$OUT/corvane-setup.exe"
else
  cp "$BUILD/kit/corvane-setup.exe" "$OUT/corvane-setup.exe"
fi
start=$SECONDS
python3 "$ROOT/tools/kit/package_release.py" --kit "$BUILD/kit" --archives "$BUILD/kit-archives" \
  --sources "$SOURCES" --executable "$OUT/corvane-setup.exe" --out "$OUT" --epoch "$SOURCE_DATE_EPOCH"
echo "release: packaging took $((SECONDS - start)) s" >&2
