#!/usr/bin/env bash
# Starts quillon-server (with an API key, on a free loopback port, over a fresh data directory holding
# the tiny model) and runs the official OpenAI JavaScript client against it, or another of the client
# checks here. Settings for the service come from the environment (e.g. THINKING=off).
#   run_client_test.sh <quillon-server> <tiny model> [client_test.mjs | tools_test.mjs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="$1"; model="$2"; checks="${3:-client_test.mjs}"
[ -d "$here/node_modules/openai" ] || { echo "the openai package is missing: run scripts/setup.sh"; exit 1; }
source "$here/../testing/start_server.sh"
key="test-key-$RANDOM$RANDOM"
BRIGHTWICK_API_KEY="$key" N_CTX="${N_CTX:-512}" start_server "$server" "$model"
if ! node "$here/$checks" "http://127.0.0.1:$port/v1" "$key"; then
    echo "--- server log"; cat "$work/server.log"; exit 1
fi
if grep -q "$key" "$work/server.log"; then echo "FAILED: the API key appears in the log"; exit 1; fi
