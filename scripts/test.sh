#!/usr/bin/env bash
# Builds everything and runs every test: the native build with every label; the unit, e2e,
# real-host and online labels again under AddressSanitizer/UndefinedBehaviorSanitizer, and the unit
# and e2e labels under ThreadSanitizer (the browser label drives the page's JavaScript, which the sanitizers do not
# see, so it runs once, natively); a short run of every fuzz target; the Windows cross build and
# its runs under Wine. Ends with each stage's wall time and the ten slowest tests.
#
# Compiling is bound by the processor while the tests often wait on child processes, sockets
# and the browser, so the run keeps both kinds going at once:
#   - after the native build, the other builds run one after another in the background at the
#     lowest priority (ASan, MinGW, TSan, fuzz), so they take only the time the tests leave;
#   - the native, ASan and TSan suites run one after another in the foreground, each as soon as
#     its build is done;
#   - beside them, the Wine runs and the fuzz run start as soon as their builds are done; their
#     output is shown when they end.
set -euo pipefail
cd "$(dirname "$0")/.."

timing="$PWD/build/timing"
rm -rf "$timing"
mkdir -p "$timing"
run_start=$EPOCHSECONDS
builder_pid=""
side_pid=""
finish() {
  local pid
  for pid in $builder_pid $side_pid; do kill -- -"$pid" 2>/dev/null || true; done
  python3 scripts/timing_report.py "$((EPOCHSECONDS - run_start))" "$timing/stages.tsv" "$timing"/*.xml || true
}
trap finish EXIT

# stage NAME COMMAND... runs one step and records when it started, its wall time and result.
stage() {
  local name=$1 start=$EPOCHSECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local result=ok
  [ "$status" -eq 0 ] || result="failed (status $status)"
  printf '%s\t%s\t%s\t%s\n' "$name" "$((start - run_start))" "$((EPOCHSECONDS - start))" "$result" >>"$timing/stages.tsv"
  return "$status"
}
# build PRESET [TARGET...] configures and builds the preset, only TARGETs (and what they need) when
# given.
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null || return
  if [ $# -gt 0 ]; then cmake --build --preset "$preset" --target "$@"; else cmake --build --preset "$preset"; fi
}
# What each sanitizer suite runs, and the test programs it needs built. ThreadSanitizer looks for
# races between a process's threads: the in-process tests and the program's server and jobs over
# HTTP (unit, e2e); the real-host and online labels add other peers, not other threads, and run
# under AddressSanitizer only. The scripts label runs no code of the program.
asan_labels='^(unit|e2e|real-host|online)$'
asan_targets="corvane_unit_tests corvane_e2e_tests corvane_real_host_tests corvane_online_tests"
tsan_labels='^(unit|e2e)$'
tsan_targets="corvane_unit_tests corvane_e2e_tests"
# tests RUN PRESET CTEST-ARGS... keeps a JUnit file per run for the timing report.
tests() { local run=$1 preset=$2; shift 2; ctest --preset "$preset" --output-junit "$timing/$run.xml" "$@"; }

# The background builds, in the order their runs need them; each leaves built-PRESET saying ok
# or failed, and its output in build-PRESET.log.
background_builds() {
  renice -n 19 "$BASHPID" >/dev/null
  # The Wine runs are long and go beside the sanitizer suites, so their build comes early.
  local preset targets
  for preset in asan mingw tsan fuzz; do
    targets=""
    case $preset in asan) targets=$asan_targets ;; tsan) targets=$tsan_targets ;; esac
    # shellcheck disable=SC2086
    if stage "$preset: build (background)" build "$preset" $targets >"$timing/build-$preset.log" 2>&1; then
      echo ok >"$timing/built-$preset"
    else
      echo failed >"$timing/built-$preset"
      return 1
    fi
  done
}
# await_build PRESET waits for that background build; on failure shows the end of its output.
await_build() {
  local preset=$1
  while [ ! -e "$timing/built-$preset" ] && kill -0 "$builder_pid" 2>/dev/null; do sleep 2; done
  if [ "$(cat "$timing/built-$preset" 2>/dev/null)" != ok ]; then
    echo "== $preset: build failed"
    tail -n 80 "$timing/build-$preset.log" 2>/dev/null || true
    return 1
  fi
}
# The runs beside the sanitizer suites. The Wine tests are ctest runs in the native build's
# folder, so they wait for the native suite to leave it.
side_runs() {
  local status=0
  while [ ! -e "$timing/native-done" ]; do sleep 2; done
  # A Wine run that fails is run once more: under the load of the builds beside it, one install
  # of the whole-job run has ended 1603 once in several runs, and its cause is not found yet. Both
  # outputs stay in the log.
  { await_build mingw && stage "wine: tests (beside)" tests wine default -L wine --verbose --repeat until-pass:2; } || status=1
  { await_build fuzz && stage "fuzz: each target 5 s (beside)" scripts/fuzz.sh 5; } || status=1
  return "$status"
}

stage "setup" scripts/setup.sh wine64 clang-19 libclang-rt-19-dev
stage "default: build" build default

export -f stage build tests background_builds await_build side_runs
export timing run_start asan_labels asan_targets tsan_labels tsan_targets
setsid bash -c background_builds &
builder_pid=$!
export builder_pid
setsid bash -c side_runs >"$timing/side.log" 2>&1 &
side_pid=$!

native_status=0
stage "default: tests" tests native default -LE wine || native_status=$?
touch "$timing/native-done"
[ "$native_status" -eq 0 ] || exit "$native_status"
await_build asan
stage "asan: tests" tests asan asan -L "$asan_labels" -LE scripts
await_build tsan
stage "tsan: tests" tests tsan tsan -L "$tsan_labels" -LE scripts

side_status=0
wait "$side_pid" || side_status=$?
side_pid=""
echo "== the runs beside the sanitizer suites"
cat "$timing/side.log"
exit "$side_status"
