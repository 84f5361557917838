#!/usr/bin/env bash
# A bounded load test of quillon-server: starts it over a fresh data directory with the tiny model,
# runs tests/load/load_client.py against it, then stops it with SIGTERM and checks that it shut down
# cleanly. Run against the sanitizer build, a memory error or leak under concurrency shows up as a
# report in the server's log and a failing exit status.
#   tests/load/run_load.sh [build dir]        (default: build-asan; LOAD_SECONDS, default 30)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-asan}"
seconds="${LOAD_SECONDS:-30}"

# shellcheck source=../testing/start_server.sh
source "$root/tests/testing/start_server.sh"
# A small upload limit, so that refusals of large uploads are part of the mix.
export MAX_UPLOAD_BYTES=1048576 N_CTX=1024 MODEL_IDLE_MINUTES=0
start_server "$build/src/app/quillon-server" "$build/models/tiny.gguf"
echo "[load] quillon-server (pid $pid) on port $port for ${seconds}s"

status=0
python3 "$here/load_client.py" "$port" "$seconds" || status=1

kill -TERM "$pid"
server_status=0
wait "$pid" || server_status=$?
pid=""
if [ "$server_status" -ne 0 ]; then
    echo "[load] the server exited with status $server_status after SIGTERM"
    status=1
fi
if grep -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer|\[(ERROR|CRITICAL)\]" "$work/server.log"; then
    echo "[load] the server log above reports errors"
    status=1
fi
[ "$status" -eq 0 ] && echo "[load] passed"
exit "$status"
