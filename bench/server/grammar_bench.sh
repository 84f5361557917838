#!/usr/bin/env bash
# Tokens per second of a 256-token reply held to a JSON schema and of a free one, through
# quillon-server and through llama.cpp's own llama-server built from the same pinned source, side by
# side in one run: the same GGUF, threads and context.
#   bench/server/grammar_bench.sh [build dir]     (RUNS=5 THREADS=2 OUT=<build dir>/grammar_bench.md)
# (QUILLON_PORT=18941 LLAMA_PORT=18942; each run's figures and server logs go to <OUT without .md>.runs/)
# The model is the prompt-reuse benchmark's (random weights, width 512, 8 layers, Phi-3 tokenizer;
# BENCH_FAMILY=qwen3 for the Qwen 2 tokenizer's 152k tokens with the Qwen 3 template). llama-server
# is built with the pinned tree's default compute options (bench/server/llama_server.sh). On a
# shared machine, BENCH_CPUS=10-14 (say) keeps the servers and the client on those processors.
# The schema is a list of at least 300 integers, so the constrained reply always runs to its 256
# tokens; the client is bench/server/grammar_client.py. Each run starts both servers anew and the
# client gives them their turns alternately. The table holds the medians of the runs and PASS/FAIL
# for three goals: Quillon's speed is at least llama-server's, free and held to the schema, and the
# grammar costs Quillon at most 15 % against the free reply. It is a measurement: the exit status is
# 0 whether the goals are met or not.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/versions.sh"
log() { echo "[bench] $*"; }
source "$root/scripts/lib.sh"
source "$here/llama_server.sh"
source "$here/servers.sh"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${RUNS:-5}"; threads="${THREADS:-2}"; n_ctx=4096
out="${OUT:-$build/grammar_bench.md}"
quillon_port="${QUILLON_PORT:-18941}"; llama_port="${LLAMA_PORT:-18942}"
client="$here/grammar_client.py"

quillon_bin="$build/src/app/quillon-server"
[ -x "$quillon_bin" ] || { echo "no $quillon_bin: run scripts/build.sh"; exit 1; }
ensure_llama_server
llama_bin="$(llama_server_bin)"

bench_model

bench_servers_init
mkdir -p "$work/results" "$work/data/Quillon/models"
ln -s "$model" "$work/data/Quillon/models/llm.gguf"
quillon_env=(XDG_DATA_HOME="$work/data" PORT="$quillon_port" N_CTX="$n_ctx" N_THREADS="$threads"
             RAG_ENABLED=false MODEL_IDLE_MINUTES=0)
llama_args=(-m "$model" -c "$n_ctx" -t "$threads" -tb "$threads" -np 1 --host 127.0.0.1 --port "$llama_port")

started=$SECONDS
for run in $(seq 1 "$runs"); do
    echo "[bench] run $run/$runs"
    start_server "$work/quillon-$run.log" "http://127.0.0.1:$quillon_port/api/health" \
        env "${quillon_env[@]}" "$quillon_bin"
    start_server "$work/llama-server-$run.log" "http://127.0.0.1:$llama_port/health" "$llama_bin" "${llama_args[@]}"
    run_client "$work/quillon-$run.log" "$work/llama-server-$run.log" -- \
        --port "$quillon_port" --label quillon --out "$work/results/quillon-$run.json" \
        --port "$llama_port" --label llama-server --out "$work/results/llama-server-$run.json"
    stop_servers
done

{
    echo "# A reply held to a JSON schema, and a free one: tokens per second"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD), llama.cpp $(cat "$(llama_prefix)/COMMIT" 2>/dev/null || echo "?");"
    echo "$(nproc) cores${BENCH_CPUS:+ (the servers and the client on $BENCH_CPUS)}, $runs run(s) (median), $((SECONDS - started)) s in all. Model: $(basename "$model") (family ${BENCH_FAMILY:-phi-3}, \`${shape[*]}\`);"
    echo "256 tokens at temperature 0, streamed; tokens per second after the first piece."
    echo
    echo "- Quillon: \`${quillon_env[*]} $quillon_bin\`"
    echo "- llama-server: \`$llama_bin ${llama_args[*]}\`"
    echo "  (built with ${LLAMA_SERVER_OPTIONS[*]})"
} >"$work/header.md"
python3 "$client" report --results "$work/results" --header "$work/header.md" --out "$out"
raw="${out%.md}.runs"
rm -rf "$raw" && mkdir -p "$raw" && cp "$work"/results/*.json "$work"/*.log "$raw/"
echo "[bench] table written to $out, each run's figures and server log to $raw/"
