#!/usr/bin/env bash
# Runs the cross-built Windows program under Wine: the platform layer's checks, a served start
# (address on standard output, the page and the state answered, a close request ends it with 0),
# and the start-up failures for a missing and an altered manifest (message on standard error,
# exit 1, no data directory made).
#
#   tests/wine/smoke.sh [BUILD_DIR]     BUILD_DIR defaults to build/mingw (the "mingw" preset)
#
# Needs wine (Debian wine64), curl and a finished cross build. Prints PASS or FAIL at the end and
# exits non-zero on any failure.
set -uo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build/mingw}"
[[ "$build" = /* ]] || build="$root/$build"
kit="$build/kit"

failures=0
pass() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
finish() {
  if ((failures == 0)); then echo "wine smoke: PASS"; exit 0; fi
  echo "wine smoke: FAIL ($failures failed)"
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

wine_bin="$(command -v wine || command -v wine64 || true)"
[[ -z "$wine_bin" && -x /usr/lib/wine/wine64 ]] && wine_bin=/usr/lib/wine/wine64
if [[ -z "$wine_bin" ]]; then fail "wine is not installed (apt-get install wine64)"; finish; fi
if ! command -v curl >/dev/null; then fail "curl is not installed"; finish; fi
if [[ ! -f "$kit/corvane-setup.exe" || ! -f "$kit/collection.json" ]]; then
  fail "no cross-built kit in $kit (build it first)"
  finish
fi

work="$(mktemp -d /tmp/corvane-wine.XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
setup_pid=""
cleanup() {
  [[ -n "$setup_pid" ]] && kill "$setup_pid" 2>/dev/null
  WINEPREFIX="$work/prefix" "$(command -v wineserver || echo "$(dirname "$wine_bin")/wineserver")" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Windows' view of a Linux path (Wine maps / to drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

t="$(now)"
timeout 300 "$wine_bin" wineboot -i >"$work/wineboot.log" 2>&1
echo "info - wine prefix made in $(since "$t") s"
t="$(now)"
timeout 60 "$wine_bin" cmd /c exit >/dev/null 2>&1
echo "info - a warm wine start takes $(since "$t") s"

# ---- the platform layer's checks --------------------------------------------------------------
check_exe="$build/tests/wine/corvane-platform-check.exe"
if [[ -f "$check_exe" ]]; then
  t="$(now)"
  if timeout 300 "$wine_bin" "$check_exe" >"$work/check.out" 2>&1; then
    pass "platform checks ($(tail -n 1 "$work/check.out" | tr -d '\r'), $(since "$t") s)"
    grep '^skip:' "$work/check.out" | tr -d '\r' | sed 's/^skip: /info - skipped: /'
  else
    sed 's/^/       /' "$work/check.out"
    fail "platform checks"
  fi
else
  fail "no $check_exe (configure with CORVANE_TESTS=ON)"
fi

# ---- a served start -----------------------------------------------------------------------------
home="$work/home/data"
t="$(now)"
CORVANE_SETUP_HOME="$(winpath "$home")" timeout 120 "$wine_bin" "$kit/corvane-setup.exe" --serve \
  >"$work/serve.out" 2>"$work/serve.err" &
setup_pid=$!
address=""
for _ in $(seq 1 300); do
  if [[ "$(wc -l <"$work/serve.out")" -ge 1 ]]; then
    address="$(head -n 1 "$work/serve.out" | tr -d '\r')"
    break
  fi
  kill -0 "$setup_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{48}/$ ]]; then
  pass "prints its address $address after $(since "$t") s"
  sleep 1
  if kill -0 "$setup_pid" 2>/dev/null; then pass "keeps listening"; else fail "ended after printing its address"; fi
  page="$(curl -s -m 10 "$address")"
  if [[ "$page" == *"<title>Corvane Tools Setup</title>"* ]]; then pass "serves the page"; else fail "page: ${page:0:200}"; fi
  state="$(curl -s -m 30 "${address}state")"
  if [[ "$state" == *'"tools":['* && "$state" == *'"busy":false'* ]]; then
    pass "answers the state"
  else
    fail "state: ${state:0:300}"
  fi
  if [[ -d "$home" ]]; then pass "made its data directory"; else fail "no data directory at $home"; fi
  closed="$(curl -s -m 10 -X POST -H 'Content-Type: application/json' --data '{}' "${address}stop")"
  status=""
  for _ in $(seq 1 100); do
    kill -0 "$setup_pid" 2>/dev/null || { wait "$setup_pid"; status=$?; break; }
    sleep 0.1
  done
  setup_pid=""
  if [[ "$closed" == '{"closed":true}' && "$status" == 0 ]]; then
    pass "a close request ends it with status 0"
  else
    fail "close request: answer '$closed', status '${status:-still running}'"
  fi
else
  fail "no page address on standard output: '$(head -c 300 "$work/serve.out")' stderr: '$(head -c 300 "$work/serve.err")'"
fi
[[ -n "$setup_pid" ]] && kill "$setup_pid" 2>/dev/null
setup_pid=""

# ---- start-up failures --------------------------------------------------------------------------
# expect_start_failure NAME KIT_FOLDER PREFIX SUFFIX: runs the kit's executable quietly; it must
# exit 1 with one line on standard error that starts with PREFIX and ends with SUFFIX, print
# nothing on standard output and make no data directory.
expect_start_failure() {
  local name="$1" folder="$2" prefix="$3" suffix="$4" data="$work/home/$1"
  CORVANE_SETUP_HOME="$(winpath "$data")" timeout 120 "$wine_bin" "$folder/corvane-setup.exe" --serve \
    >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  local message
  message="$(cat "$work/$name.err")"
  if [[ "$status" == 1 && "${message:0:${#prefix}}" == "$prefix" && "$message" == *"$suffix" &&
        "$(wc -l <"$work/$name.err")" == 1 && ! -s "$work/$name.out" ]]; then
    pass "$name: exit 1 with '$message'"
  else
    fail "$name: status $status, stderr '$message', stdout '$(head -c 200 "$work/$name.out")'"
  fi
  if [[ -e "$data" ]]; then fail "$name: made its data directory"; fi
}

missing="$work/kit-missing"
mkdir -p "$missing"
cp "$kit/corvane-setup.exe" "$missing/"
expect_start_failure missing-manifest "$missing" "$(winpath "$missing")\\collection.json: " " (os error 2)"

altered="$work/kit-altered"
mkdir -p "$altered"
cp "$kit/corvane-setup.exe" "$kit/collection.json" "$altered/"
printf ' ' >>"$altered/collection.json"  # still valid JSON, other bytes
expect_start_failure altered-manifest "$altered" \
  "Collection manifest integrity check failed. Download a complete original kit." ""

# ---- mistyped switches ----------------------------------------------------------------------------
# A switch the program does not know exits 64 with the usage text, at once: no page address, no
# listener, nothing in the data directory but the run's log. "/?" prints the usage and exits 0.
check_unknown_switches() {
  local data="$work/home/switches" arguments status
  for arguments in "--bogus" "--Install all" "/S all" "--silent" "--install=all"; do
    # shellcheck disable=SC2086 # each case is several arguments
    CORVANE_SETUP_HOME="$(winpath "$data")" timeout 60 "$wine_bin" "$kit/corvane-setup.exe" $arguments \
      >"$work/switch.out" 2>"$work/switch.err"
    status=$?
    if [[ "$status" == 64 && ! -s "$work/switch.out" ]] && grep -q '^Usage: corvane-setup' "$work/switch.err" &&
       [[ ! -e "$data" || "$(ls -A "$data")" == logs ]]; then
      pass "'$arguments' exits 64 with the usage text and starts nothing but its log"
    else
      fail "'$arguments': status $status, stdout '$(head -c 200 "$work/switch.out")', stderr '$(head -c 200 "$work/switch.err")'"
    fi
  done
  timeout 60 "$wine_bin" "$kit/corvane-setup.exe" "/?" >"$work/help.out" 2>&1
  status=$?
  if [[ "$status" == 0 ]] && grep -q '^Usage: corvane-setup' "$work/help.out"; then
    pass "'/?' prints the usage and exits 0"
  else
    fail "'/?': status $status, '$(head -c 200 "$work/help.out")'"
  fi
}
check_unknown_switches

finish
