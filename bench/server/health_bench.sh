#!/usr/bin/env bash
# /api/health requests per second of quillon-server against llama.cpp's own llama-server /health,
# on the same machine, with the same tiny model, measured with wrk in one run.
#   bench/server/health_bench.sh [build dir]     (DURATION=10s CONNECTIONS=32 THREADS=2)
# llama-server is built once from the same pinned llama.cpp source into the cache (benchmark only).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/versions.sh"
source "$here/llama_server.sh"
build="${1:-$root/build}"
duration="${DURATION:-10s}"; connections="${CONNECTIONS:-32}"; threads="${THREADS:-2}"

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh"; exit 1; }
ensure_llama_server
server_bin="$(llama_server_bin)"

data="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$data"' EXIT
mkdir -p "$data/Quillon/models"
cp "$build/models/tiny.gguf" "$data/Quillon/models/llm.gguf"

XDG_DATA_HOME="$data" PORT=18911 "$build/src/app/quillon-server" >"$data/quillon.log" 2>&1 &
"$server_bin" -m "$build/models/tiny.gguf" --host 127.0.0.1 --port 18912 -c 512 -t 1 >"$data/llama.log" 2>&1 &
for port in 18911 18912; do
    for _ in $(seq 1 200); do curl -sf "http://127.0.0.1:$port/health" -o /dev/null 2>&1 || curl -sf "http://127.0.0.1:$port/api/health" -o /dev/null 2>&1 && break; sleep 0.1; done
done

run() {  # run <name> <url>
    local out rps p99
    out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$2")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
    printf '%-32s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
echo "wrk: $threads threads, $connections connections, $duration each, loopback, $(nproc) cores"
run "quillon-server /api/health" "http://127.0.0.1:18911/api/health"
run "llama-server /health" "http://127.0.0.1:18912/health"
run "quillon-server /api/health (2)" "http://127.0.0.1:18911/api/health"
run "llama-server /health (2)" "http://127.0.0.1:18912/health"
