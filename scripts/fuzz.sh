#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, preset "fuzz": clang 19 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 10; as many at once as there are
# processors), starting from its committed seed corpus in fuzz/corpus/NAME; new inputs go to
# build/fuzz/corpus/NAME, so the committed seeds stay small. Prints executions and crashes per
# target; fails when any target crashed (the input is kept in build/fuzz/artifacts/NAME/).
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

# Targets run side by side, as many at once as the machine has processors: each is one process
# fuzzing for a fixed time, so the whole run takes its share of that time per processor.
jobs=$(nproc)
run_target() {
  local name=$1 status=0
  local work=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name
  mkdir -p "$work" "$artifacts"
  build/fuzz/fuzz/fuzz_"$name" "$work" fuzz/corpus/"$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      >"build/fuzz/$name.log" 2>&1 || status=$?
  echo "$status" >"build/fuzz/$name.status"
}
running=0
for name in "${targets[@]}"; do
  rm -f "build/fuzz/$name.status"
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-16s %14s %8s\n' target executions crashes
for name in "${targets[@]}"; do
  log=build/fuzz/$name.log
  status=$(cat "build/fuzz/$name.status" 2>/dev/null || echo "?")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  crashes=0
  if [ "$status" != 0 ]; then
    crashes=1
    failed=1
  fi
  printf '%-16s %14s %8s\n' "$name" "${executions:-?}" "$crashes"
  if [ "$status" != 0 ]; then
    echo "--- $name failed (status $status); its log: $log"
    grep -E 'ERROR|SUMMARY|property failed|runtime error' "$log" | head -20 || true
  fi
done
exit "$failed"
