#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, preset "fuzz": clang 19 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 10), starting from its committed
# seed corpus in fuzz/corpus/NAME; new inputs go to build/fuzz/corpus/NAME, so the committed
# seeds stay small. Prints executions and crashes per target; fails when any target crashed
# (the input is kept in build/fuzz/artifacts/NAME/).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
scripts/setup.sh clang-19 libclang-rt-19-dev

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

failed=0
printf '%-16s %14s %8s\n' target executions crashes
for name in "${targets[@]}"; do
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$name.log
  status=0
  build/fuzz/fuzz/fuzz_"$name" "$work" fuzz/corpus/"$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=0
  if [ "$status" -ne 0 ]; then
    crashes=1
    failed=1
  fi
  printf '%-16s %14s %8s\n' "$name" "${executions:-?}" "$crashes"
  if [ "$status" -ne 0 ]; then
    echo "--- $name failed (status $status); its log: $log"
    grep -E 'ERROR|SUMMARY|property failed|runtime error' "$log" | head -20 || true
  fi
done
exit "$failed"
