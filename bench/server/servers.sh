# shellcheck shell=bash
# Running the services the server benchmarks compare: each in the background from a work folder (so
# no .env of a checkout is read), stopped together. Source it, then call bench_servers_init.

# bench_servers_init: a fresh work folder in $work (removed on exit, with the servers stopped).
bench_servers_init() {
    work="$(mktemp -d)"
    pids=()
    trap 'stop_servers; rm -rf "$work"' EXIT
}

# bench_model: the benchmark model (random weights, width 512, 8 layers, $n_ctx context), generated
# once into $build/models/: with the Phi-3 tokenizer and template, or with BENCH_FAMILY=qwen3 the
# Qwen3 thinking template and the Qwen2 tokenizer (its thinking and tool tokens added). Sets model
# and shape.
bench_model() {
    shape=(--embd 512 --layers 8 --heads 8 --kv-heads 8 --ff 1536 --ctx "$n_ctx")
    local vocab="ggml-vocab-phi-3.gguf" family=()
    model="$build/models/prompt_reuse.gguf"
    if [ "${BENCH_FAMILY:-}" = qwen3 ]; then
        vocab="ggml-vocab-qwen2.gguf"
        family=(--chat-template "$(llama_prefix)/share/llama-templates/Qwen-Qwen3-0.6B.jinja"
                --add-tokens "<think>,</think>,<tool_call>,</tool_call>")
        model="$build/models/prompt_reuse-qwen3.gguf"
    elif [ -n "${BENCH_FAMILY:-}" ]; then
        echo "BENCH_FAMILY: only qwen3 is known"; exit 1
    fi
    [ -f "$model" ] && return 0
    [ -x "$build/tools/make_tiny_model" ] || { echo "no $build/tools/make_tiny_model: run scripts/build.sh"; exit 1; }
    mkdir -p "$build/models"
    "$build/tools/make_tiny_model" --vocab "$(llama_prefix)/share/llama-vocab/$vocab" "${family[@]}" \
        --out "$model.tmp" "${shape[@]}"
    mv "$model.tmp" "$model"
}

stop_servers() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}

# BENCH_CPUS (a taskset list such as 10-14): the servers and the clients run on those processors
# only, away from other work on a shared machine.
bench_pinned() {
    if [ -n "${BENCH_CPUS:-}" ]; then set -- taskset -c "$BENCH_CPUS" "$@"; fi
    "$@"
}

# start_server <log> <health URL> <command...>: starts it in the background (from the work folder,
# so no .env of a checkout is read) and waits until the health URL answers 200.
start_server() {
    local log="$1" health="$2" pid
    shift 2
    if [ -n "${BENCH_CPUS:-}" ]; then set -- taskset -c "$BENCH_CPUS" "$@"; fi
    (cd "$work" && exec "$@") >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 1 600); do
        curl -sf -o /dev/null --max-time 1 "$health" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the server did not come up; its log ($log):"; tail -20 "$log"; exit 1
}

# run_client <log...> -- [command] <client arguments...>: the client's command (run unless one of its
# other commands is named first), with the servers' logs shown if it fails.
run_client() {
    local logs=() command=run
    while [ "$1" != "--" ]; do logs+=("$1"); shift; done
    shift
    case "${1:-}" in fit) command="$1"; shift ;; esac
    if ! bench_pinned python3 "$client" "$command" "$@"; then
        echo "the client failed; the servers' logs:"; tail -n 20 "${logs[@]}"; exit 1
    fi
}

