#!/usr/bin/env bash
# Builds the program and serves the demo kit against a sandboxed host: the host's real CLI from
# npm with its own home in build/demo, so nothing of your own host is touched. Builds only the
# program, the demo MCP server and the kit (no tests), and says how long that took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/setup.sh --demo
setup_done=$SECONDS
cmake --preset default >/dev/null
cmake --build --preset default --target corvane-setup
echo "Set-up took $((setup_done - start)) s, the build $((SECONDS - setup_done)) s."

demo="$PWD/build/demo"
mkdir -p "$demo/codex-home" "$demo/setup-home"
export CODEX_HOME="$demo/codex-home"
export CORVANE_SETUP_HOME="$demo/setup-home"
export PATH="$PWD/node_modules/.bin:$PATH"
echo "Serving the demo kit; open the address below in a browser (Ctrl+C stops)."
exec build/default/kit/corvane-setup --serve
