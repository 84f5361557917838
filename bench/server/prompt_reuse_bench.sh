#!/usr/bin/env bash
# Time to the first streamed piece over a fixed 20-turn conversation, replayed turn by turn through
# /v1/chat/completions: quillon-server, quillon-server with prompt reuse across turns switched off
# (QUILLON_PROMPT_REUSE=0), and llama.cpp's own llama-server built from the same pinned source.
#   bench/server/prompt_reuse_bench.sh [build dir]     (RUNS=3 THREADS=2 OUT=<build dir>/prompt_reuse_bench.md)
# (QUILLON_PORT=18931 LLAMA_PORT=18932; each run's figures and server logs go to <OUT without .md>.runs/)
# Request n holds a system message, the first n-1 fixed user/assistant pairs and user message n
# (streamed, 32 tokens at most, temperature 0); the client is bench/server/prompt_reuse_client.py.
# The model is a random-weight GGUF (width 512, 8 layers, 4096 context, Phi-3 tokenizer) generated
# once into <build dir>/models/prompt_reuse.gguf, big enough that reading the prompt dominates;
# BENCH_FAMILY=qwen3 replays the conversation with a thinking model's template instead (see
# bench_model in servers.sh).
# The servers have the same model, thread count and context and are restarted for every run; one
# warm-up request precedes turn 1 so model loading is excluded. Quillon and llama-server run side by
# side and get the turns alternately (see run_client in servers.sh). The table holds the
# median of the runs per turn, then PASS/FAIL for two goals: at turn 20 Quillon is at least 5x
# faster to the first piece than without reuse, and Quillon / llama-server <= 1.0 at every turn.
# It is a measurement: the exit status is 0 whether the goals are met or not.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/versions.sh"
source "$here/llama_server.sh"
source "$here/servers.sh"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${RUNS:-3}"; threads="${THREADS:-2}"; n_ctx=4096
out="${OUT:-$build/prompt_reuse_bench.md}"
quillon_port="${QUILLON_PORT:-18931}"; llama_port="${LLAMA_PORT:-18932}"
client="$here/prompt_reuse_client.py"

quillon_bin="$build/src/app/quillon-server"
[ -x "$quillon_bin" ] || { echo "no $quillon_bin: run scripts/build.sh"; exit 1; }
[ -x "$build/tools/make_tiny_model" ] || { echo "no $build/tools/make_tiny_model: run scripts/build.sh"; exit 1; }
ensure_llama_server
llama_bin="$(llama_server_bin)"

bench_model

bench_servers_init
mkdir -p "$work/results" "$work/data/Quillon/models"
ln -s "$model" "$work/data/Quillon/models/llm.gguf"

for port in "$quillon_port" "$llama_port"; do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
        echo "port $port is taken already (QUILLON_PORT / LLAMA_PORT choose others)"; exit 1
    fi
done

# The command lines, as the table's header records them.
quillon_env=(XDG_DATA_HOME="$work/data" PORT="$quillon_port" N_CTX="$n_ctx" N_THREADS="$threads"
             RAG_ENABLED=false MODEL_IDLE_MINUTES=0)
llama_args=(-m "$model" -c "$n_ctx" -t "$threads" -tb "$threads" -np 1 --host 127.0.0.1 --port "$llama_port")

# Quillon and llama-server are compared turn by turn: both run (each idle while the other answers)
# and the client sends every turn to both before the next, so a slower minute of the machine falls
# on both alike. Quillon without reuse, whose times are many times longer, runs alone.
started=$SECONDS; load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
    echo "[bench] run $run/$runs: quillon and llama-server, turn by turn"
    start_server "$work/quillon-$run.log" "http://127.0.0.1:$quillon_port/api/health" \
        env "${quillon_env[@]}" "$quillon_bin"
    start_server "$work/llama-server-$run.log" "http://127.0.0.1:$llama_port/health" "$llama_bin" "${llama_args[@]}"
    run_client "$work/quillon-$run.log" "$work/llama-server-$run.log" -- \
        --port "$quillon_port" --out "$work/results/quillon-$run.json" \
        --port "$llama_port" --out "$work/results/llama-server-$run.json" --swap $((run % 2 == 0 ? 1 : 0))
    stop_servers
    echo "[bench] run $run/$runs: quillon-noreuse"
    start_server "$work/quillon-noreuse-$run.log" "http://127.0.0.1:$quillon_port/api/health" \
        env "${quillon_env[@]}" QUILLON_PROMPT_REUSE=0 "$quillon_bin"
    run_client "$work/quillon-noreuse-$run.log" -- --port "$quillon_port" --out "$work/results/quillon-noreuse-$run.json"
    stop_servers
done
elapsed=$((SECONDS - started)); load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

{
    echo "# Time to the first streamed piece, 20-turn conversation"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD) ($(git -C "$root" rev-parse --abbrev-ref HEAD)),"
    echo "llama.cpp $(cat "$(llama_prefix)/COMMIT" 2>/dev/null || echo "?") from $LLAMA_NPM_PACKAGE@$LLAMA_NPM_VERSION;"
    echo "$(nproc) cores, $runs run(s) per server (median per turn), Quillon and llama-server turn by turn"
    echo "(each idle while the other answers, 1 s apart, who goes first alternating by turn and run), $elapsed s in all;"
    echo "load average (1, 5, 15 min) $load_before before, $load_after after."
    echo
    echo "Model: random weights, llama architecture, $(basename "$model") ($(du -m "$model" | cut -f1) MB, f16):"
    echo "\`make_tiny_model ${shape[*]}\` (family: ${BENCH_FAMILY:-phi-3})."
    echo "Requests: streamed, max_tokens 32, temperature 0; one warm-up request before turn 1; time from"
    echo "sending the request to the first event with non-empty choices[0].delta.content."
    echo
    echo "- Quillon: \`${quillon_env[*]} $quillon_bin\`"
    echo "- Quillon without reuse: the same with \`QUILLON_PROMPT_REUSE=0\`"
    echo "- llama-server: \`$llama_bin ${llama_args[*]}\`"
} >"$work/header.md"
python3 "$client" report --results "$work/results" --header "$work/header.md" --out "$out"
# The per-run measurements (and the servers' logs) stay beside the table.
raw="${out%.md}.runs"
rm -rf "$raw" && mkdir -p "$raw" && cp "$work"/results/*.json "$work"/*.log "$raw/"
echo "[bench] table written to $out, each run's figures and server log to $raw/"
