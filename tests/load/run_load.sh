#!/usr/bin/env bash
# A bounded load test of quillon-server: starts it over a fresh data directory with the tiny model,
# runs tests/load/load_client.py against it, then stops it with SIGTERM and checks that it shut down
# cleanly and left no temporary file (uploads, page images) behind. Against the sanitizer build, a
# memory error or leak under concurrency shows up as a report in the server's log and a failing exit
# status; against a normal build the client also checks that memory comes back after the load.
#   tests/load/run_load.sh [build dir]        (default: build; LOAD_SECONDS, default 60;
#                                              LOAD_MEMORY_CHECK=0 skips the memory check)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
seconds="${LOAD_SECONDS:-60}"

# shellcheck source=../testing/start_server.sh
source "$root/tests/testing/start_server.sh"
# A small upload limit, so that refusals of large uploads are part of the mix.
export MAX_UPLOAD_BYTES=1048576 N_CTX=1024 MODEL_IDLE_MINUTES=0
# The server's own temporary directory, to see what it leaves there.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
start_server "$build/src/app/quillon-server" "$build/models/tiny.gguf"
echo "[load] quillon-server (pid $pid) on port $port for ${seconds}s"

status=0
memory_pid="$pid"
[ "${LOAD_MEMORY_CHECK:-1}" = 0 ] && memory_pid=""
python3 "$here/load_client.py" "$port" "$seconds" $memory_pid || status=1

kill -TERM "$pid"
server_status=0
wait "$pid" || server_status=$?
pid=""
if [ "$server_status" -ne 0 ]; then
    echo "[load] the server exited with status $server_status after SIGTERM"
    status=1
fi
left="$(find "$TMPDIR" -mindepth 1 | head -20)"
if [ -n "$left" ]; then
    echo "[load] temporary files left behind:"
    echo "$left"
    status=1
fi
if grep -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer|\[(ERROR|CRITICAL)\]" "$work/server.log"; then
    echo "[load] the server log above reports errors"
    status=1
fi
[ "$status" -eq 0 ] && echo "[load] passed"
exit "$status"
