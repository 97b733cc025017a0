#!/usr/bin/env bash
# Builds everything and runs every test: the native build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run of every
# fuzz target, and the Windows cross build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh wine64 clang-19 libclang-rt-19-dev

for preset in default asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" -LE wine
done

echo "== fuzz: each target for a few seconds"
scripts/fuzz.sh 5

echo "== mingw: cross build, then the Windows executable under Wine"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset default -L wine --verbose
