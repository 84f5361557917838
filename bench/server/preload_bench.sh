#!/usr/bin/env bash
# The first message of a session: time from sending it (the user pressing Enter) to its first
# streamed piece through the native POST /api/generate, as the window sends it, in three cases:
#   loaded      the model was loaded already (a warm-up request on another prompt earlier);
#   preload     POST /api/model/load was sent 3 s before (the window sends it at the first keystroke
#               of a session while no model is loaded), the time the user takes to type;
#   no preload  nothing before the message: it waits for the whole load.
#   bench/server/preload_bench.sh [build dir]     (RUNS=5 THREADS=2 OUT=<build dir>/preload_bench.md)
# Every sample starts a fresh quillon-server (QUILLON_PORT=18931), so the model is not loaded unless
# the case loads it; the model file stays in the page cache from the first run on, as it does for a
# person who uses the program daily. The model: random weights, width 1024, 8 layers (f16), big
# enough that loading takes over half a second. Goal: preload median <= 1.2x the loaded median.
# It is a measurement: the exit status is 0 whether the goal is met or not.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/scripts/versions.sh"
source "$here/servers.sh"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${RUNS:-5}"; threads="${THREADS:-2}"
out="${OUT:-$build/preload_bench.md}"
port="${QUILLON_PORT:-18931}"

quillon_bin="$build/src/app/quillon-server"
[ -x "$quillon_bin" ] || { echo "no $quillon_bin: run scripts/build.sh"; exit 1; }
[ -x "$build/tools/make_tiny_model" ] || { echo "no $build/tools/make_tiny_model: run scripts/build.sh"; exit 1; }
model="$build/models/preload.gguf"
shape=(--embd 1024 --layers 8 --heads 16 --kv-heads 16 --ff 2816 --ctx 4096)
if [ ! -f "$model" ]; then
    mkdir -p "$build/models"
    "$build/tools/make_tiny_model" --vocab "$(llama_prefix)/share/llama-vocab/ggml-vocab-phi-3.gguf" \
        --out "$model.tmp" "${shape[@]}"
    mv "$model.tmp" "$model"
fi

bench_servers_init
mkdir -p "$work/data/Quillon/models"
ln -s "$model" "$work/data/Quillon/models/llm.gguf"
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    echo "port $port is taken already (QUILLON_PORT chooses another)"; exit 1
fi
quillon_env=(XDG_DATA_HOME="$work/data" PORT="$port" N_THREADS="$threads" RAG_ENABLED=false)

started=$SECONDS
: >"$work/samples.tsv"
for run in $(seq 1 "$runs"); do
    for case in loaded preload no-preload; do
        start_server "$work/quillon-$case-$run.log" "http://127.0.0.1:$port/api/health" \
            env "${quillon_env[@]}" "$quillon_bin"
        ms=$(python3 - "$port" "$case" <<'PY'
import http.client, json, sys, time
port, case = int(sys.argv[1]), sys.argv[2]

def post(path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    return conn, conn.getresponse()

def first_piece(prompt, system="You are Vesper, a private assistant. Today is Friday, 18 December 2026."):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.connect()
    started = time.perf_counter()
    conn.request("POST", "/api/generate", body=json.dumps({
        "system_prompt": system,
        "user_prompt": prompt, "max_tokens": 8, "temperature": 0, "stream": True}),
        headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    first = None
    for line in resp:
        if line.startswith(b"data:") and b'"token"' in line and first is None:
            first = (time.perf_counter() - started) * 1000
    conn.close()
    assert first is not None, "no piece"
    return first

if case == "loaded":
    # Another conversation: nothing of the measured prompt is in the context already.
    first_piece("Warm up, please.", system="")
elif case == "preload":
    conn, resp = post("/api/model/load", {})
    assert resp.status == 200 and json.loads(resp.read())["status"] in ("loading", "loaded")
time.sleep(3)  # the user types
print(f"{first_piece('What should we plant first in a new garden?'):.0f}")
PY
)
        stop_servers
        printf '%s\t%s\t%s\n' "$case" "$run" "$ms" >>"$work/samples.tsv"
        echo "[bench] run $run/$runs $case: first piece after $ms ms"
    done
done
python3 - "$work/samples.tsv" "$out" "$model" "$((SECONDS - started))" "${shape[*]}" "$runs" <<'PY'
import statistics, sys, os, subprocess, datetime
samples, out, model, elapsed, shape, runs = sys.argv[1:7]
by = {}
for line in open(samples):
    case, run, ms = line.split("\t")
    by.setdefault(case, []).append(float(ms))
med = {c: statistics.median(v) for c, v in by.items()}
ratio = med["preload"] / med["loaded"]
lines = [
    "# The first message of a session: time from sending it to its first piece",
    "",
    f"{datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores, {runs} runs per case, {elapsed} s in all.",
    f"Model: random weights, {os.path.basename(model)} ({os.path.getsize(model) // 2**20} MB, f16): `make_tiny_model {shape}`.",
    "Native POST /api/generate, streamed, max_tokens 8, temperature 0; a fresh quillon-server for every sample;",
    "the message is sent 3 s after the server is up (loaded: after a warm-up request of another conversation; preload: 3 s after",
    "POST /api/model/load).",
    "",
    "| case | first piece ms (median) | samples |",
    "|---|---:|---|",
]
for case in ("loaded", "preload", "no-preload"):
    lines.append(f"| {case} | {med[case]:.0f} | {', '.join(f'{v:.0f}' for v in by[case])} |")
lines += ["", f"- Goal: preload <= 1.2x loaded: {med['preload']:.0f} / {med['loaded']:.0f} ms = {ratio:.2f}x -> "
          f"{'PASS' if ratio <= 1.2 else 'FAIL'} (no preload: {med['no-preload'] / med['loaded']:.1f}x)"]
text = "\n".join(lines) + "\n"
sys.stdout.write(text)
open(out, "w").write(text)
PY
