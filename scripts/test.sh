#!/usr/bin/env bash
# Builds everything and runs every test: the native build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows cross build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh wine64

for preset in default asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" -LE wine
done

echo "== mingw: cross build, then the Windows executable under Wine"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset default -L wine --verbose
