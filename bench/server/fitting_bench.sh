#!/usr/bin/env bash
# A conversation that outgrows the context: the prompt-reuse benchmark's 20-turn conversation
# replayed turn by turn through quillon-server with N_CTX 1024, time to the first streamed piece per
# turn with what the service's log says each turn read; then a 60-message and a 1,000-message
# history, both past the context, each request repeated so nothing new is read.
#   bench/server/fitting_bench.sh [build dir]     (RUNS=3 THREADS=2 OUT=<build dir>/fitting_bench.md)
# (QUILLON_PORT=18931; each run's figures and server log go to <OUT without .md>.runs/)
# The model is the prompt-reuse benchmark's (random weights, width 512, 8 layers; BENCH_FAMILY=qwen3
# for a thinking model's template). The table holds the median of the runs per turn, the turns that
# cut the history marked, then PASS/FAIL for three goals: from the first turn that left history out
# on, the median time to the first piece is at most 1.5x the median of turns 3-7; at most 1 in 4 of
# those turns reads more than half the window; the 1,000-message history costs at most 50 ms more
# than the 60-message one. It is a measurement: the exit status is 0 whether the goals are met or not.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/versions.sh"
source "$here/llama_server.sh"
source "$here/servers.sh"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${RUNS:-3}"; threads="${THREADS:-2}"; n_ctx=4096; fit_ctx=1024
out="${OUT:-$build/fitting_bench.md}"
quillon_port="${QUILLON_PORT:-18931}"
client="$here/prompt_reuse_client.py"

quillon_bin="$build/src/app/quillon-server"
[ -x "$quillon_bin" ] || { echo "no $quillon_bin: run scripts/build.sh"; exit 1; }
bench_model

bench_servers_init
mkdir -p "$work/results" "$work/data/Quillon/models"
ln -s "$model" "$work/data/Quillon/models/llm.gguf"
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$quillon_port/"; then
    echo "port $quillon_port is taken already (QUILLON_PORT chooses another)"; exit 1
fi

quillon_env=(XDG_DATA_HOME="$work/data" PORT="$quillon_port" N_CTX="$fit_ctx" N_THREADS="$threads"
             RAG_ENABLED=false MODEL_IDLE_MINUTES=0)
started=$SECONDS; load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
    echo "[bench] run $run/$runs"
    start_server "$work/quillon-$run.log" "http://127.0.0.1:$quillon_port/api/health" \
        env "${quillon_env[@]}" "$quillon_bin"
    run_client "$work/quillon-$run.log" -- fit --port "$quillon_port" --log "$work/quillon-$run.log" \
        --out "$work/results/fit-$run.json"
    stop_servers
done
elapsed=$((SECONDS - started)); load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

{
    echo "# A conversation past the context: time to the first streamed piece per turn"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD) ($(git -C "$root" rev-parse --abbrev-ref HEAD)),"
    echo "$(nproc) cores, $runs run(s) (median per turn), $elapsed s in all;"
    echo "load average (1, 5, 15 min) $load_before before, $load_after after."
    echo
    echo "Model: random weights, llama architecture, $(basename "$model") ($(du -m "$model" | cut -f1) MB, f16):"
    echo "\`make_tiny_model ${shape[*]}\` (family: ${BENCH_FAMILY:-phi-3})."
    echo "Requests: streamed, max_tokens 32, temperature 0; one warm-up request before turn 1. Tokens kept"
    echo "and read as the service logs them; \"(cut)\" marks a turn whose kept history begins later than"
    echo "the turn before's."
    echo
    echo "- Quillon: \`${quillon_env[*]} $quillon_bin\`"
} >"$work/header.md"
python3 "$client" fit-report --results "$work/results" --header "$work/header.md" --n-ctx "$fit_ctx" --out "$out"
raw="${out%.md}.runs"
rm -rf "$raw" && mkdir -p "$raw" && cp "$work"/results/*.json "$work"/*.log "$raw/"
echo "[bench] table written to $out, each run's figures and server log to $raw/"
