#!/usr/bin/env bash
# Starts quillon-server (with an API key, on a free loopback port, over a fresh data directory holding
# the tiny model) and runs the official OpenAI JavaScript client against it.
#   run_client_test.sh <quillon-server> <tiny model>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="$1"; model="$2"
[ -d "$here/node_modules/openai" ] || { echo "the openai package is missing: run scripts/setup.sh"; exit 1; }
work="$(mktemp -d)"
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/data/Quillon/models"
cp "$model" "$work/data/Quillon/models/llm.gguf"
key="test-key-$RANDOM$RANDOM"
XDG_DATA_HOME="$work/data" PORT=0 BRIGHTWICK_API_KEY="$key" N_CTX=512 "$server" >"$work/server.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 100); do
    port="$(sed -n 's|.*Serving on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server.log" | head -1)"
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "server did not start"; cat "$work/server.log"; exit 1; }
if ! node "$here/client_test.mjs" "http://127.0.0.1:$port/v1" "$key"; then
    echo "--- server log"; cat "$work/server.log"; exit 1
fi
if grep -q "$key" "$work/server.log"; then echo "FAILED: the API key appears in the log"; exit 1; fi
