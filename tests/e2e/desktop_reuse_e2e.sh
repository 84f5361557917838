#!/usr/bin/env bash
# A long chat in the desktop application, as a person has it: twelve messages, the clock moved on
# two minutes before each (libfaketime under the real binary), once with the knowledge base off and
# once on with a few documents in it. From the second message on, the service's log must show that
# each turn kept what the context already held (the system prompt with its date, the earlier
# messages and replies) and read only what was new. The model is the benchmark model (random
# weights, width 512, 8 layers), big enough that reading a whole conversation again would show.
#
# Usage: desktop_reuse_e2e.sh <build-dir>     (KNOWLEDGE_BASE="false true": the runs to make)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=../../scripts/xvfb.sh
source "$root/scripts/xvfb.sh"
# shellcheck source=common.sh
source "$here/common.sh"
# shellcheck source=../../scripts/versions.sh
source "$root/scripts/versions.sh"
# shellcheck source=../../bench/server/servers.sh
source "$root/bench/server/servers.sh"

build=$(cd "${1:?build directory}" && pwd)
APP="$build/src/app/quillon"
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
for tool in Xvfb xdotool curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[[ -f $FAKETIME_LIB ]] || { echo "missing $FAKETIME_LIB (scripts/setup.sh installs faketime)" >&2; exit 1; }
n_ctx=4096
bench_model  # sets $model

e2e_begin reuse-e2e

start_xvfb "$WORK" || fail "Xvfb did not start"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
for i in 1 2 3; do
    for j in $(seq 12); do
        echo "Garden note $i.$j: the beds by the north wall get water from butt $i on day $j; tomatoes and beans grow there."
    done >"$WORK/garden-$i.md"
done

cost_lines() { grep -c "\] brightwick.llm.engine: Prompt " "$WORK/app.log" || true; }

# chat <knowledge base on or off>: twelve messages through the window, the clock two minutes later
# before each; then the turns' costs as the log gives them are checked.
chat() {
    local kb=$1 started_at
    rm -rf "$WORK/data"
    mkdir -p "$WORK/data/Quillon/models"
    ln -s "$model" "$WORK/data/Quillon/models/llm.gguf"
    # The moved clock starts at noon of the day, so its 24 minutes never cross midnight (the
    # system prompt's date would change there, and with it every prompt from that message on).
    local noon
    noon=$((12 * 60 - (10#$(date +%H) * 60 + 10#$(date +%M))))
    printf '%+dm\n' "$noon" >"$WORK/clock"
    started_at=$(date +%s)
    # The whole process sees the moved clock; the steady clock stays true, so timers are unaffected.
    LD_PRELOAD=$FAKETIME_LIB FAKETIME_TIMESTAMP_FILE="$WORK/clock" FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 \
        XDG_DATA_HOME="$WORK/data" PORT=$PORT RAG_ENABLED=$kb MAX_TOKENS=24 N_CTX=$n_ctx N_THREADS=2 \
        "$APP" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    wait_for "xdotool search --name '^Vesper\$' >/dev/null 2>&1" 30 || fail "the main window did not appear"
    WID=$(xdotool search --name '^Vesper$' | head -1)
    wait_for "curl -sf $BASE/api/health >/dev/null" 30 || fail "the service did not answer"
    sleep 2.5
    if [[ $kb == true ]]; then
        for i in 1 2 3; do
            curl -sf -F "file=@$WORK/garden-$i.md" "$BASE/api/rag/ingest" >/dev/null || fail "garden-$i.md was not ingested"
        done
    fi
    for k in $(seq 12); do
        printf '%+dm\n' "$((noon + 2 * k))" >"$WORK/clock"
        xdotool mousemove --window "$WID" 600 640 click 1
        xdotool type --delay 5 "Message $k: which beds get water from butt $(((k % 3) + 1)), and when?"
        xdotool key Return
        wait_for "[[ \$(cost_lines) -ge $k ]]" 120 || fail "message $k got no reply"
        # The reply is saved once it has ended; the next message waits for it.
        wait_for "[[ \$(python3 -c 'import json,glob,sys; f=glob.glob(sys.argv[1]); print(sum(m[\"role\"]==\"assistant\" for m in json.load(open(f[0]))[\"messages\"]) if f else 0)' '$WORK/data/Quillon/history/*.json') -ge $k ]]" 60 ||
            fail "reply $k was not saved"
    done
    kill "$APP_PID"
    wait_for "! kill -0 $APP_PID 2>/dev/null" 15 || fail "the application did not stop"
    APP_PID=""
    python3 - "$WORK/app.log" "$WORK/data/Quillon/history" "$kb" "$started_at" <<'PY' || fail "a turn read more than what was new"
import datetime, re, sys
log, kb = sys.argv[1], sys.argv[3] == "true"
n = lambda s: int(s.replace(",", ""))
turns = [tuple(n(g) for g in m.groups()) for m in re.finditer(
    r"Prompt ([\d,]+) tokens \(([\d,]+) kept, ([\d,]+) read\), reply ([\d,]+) tokens", open(log).read())]
print(f"knowledge base {'on' if kb else 'off'}: prompt / kept / read / reply tokens per message")
for i, (prompt, kept, read, reply) in enumerate(turns, 1):
    print(f"  {i:2d}: {prompt:5d} {kept:5d} {read:4d} {reply:3d}")
assert len(turns) == 12, f"{len(turns)} generations logged"
# The clock was moved: the log's times of the twelve generations, as the application saw them,
# are two minutes apart.
stamps = [datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S") for m in
          re.finditer(r"^(\S+ \S+) \[INFO\] brightwick.llm.engine: Prompt ", open(log).read(), re.M)]
minutes = (stamps[-1] - stamps[0]).total_seconds() / 60
print(f"the generations span {minutes:.1f} minutes of the application's clock")
assert minutes >= 21, "the moved clock did not reach the application"
for i in range(1, 12):
    prompt, kept, read, reply = turns[i]
    before = turns[i - 1]
    if not kb:
        # The whole previous prompt (system prompt and date included) was kept, but for a token or
        # two where the reply joins it: what was read is the last reply and the new message.
        assert kept >= before[0] - 2, f"message {i + 1}: kept {kept} of the previous prompt's {before[0]}"
        assert read < prompt / 2 or i < 2, f"message {i + 1}: read {read} of {prompt}"
    elif i >= 2:
        # The previous message is read again without its context; everything before it, up to the
        # reply before it, is kept.
        earlier = turns[i - 2]
        assert kept >= before[1] + earlier[3], f"message {i + 1}: kept {kept}, the turn before {before[1]}"
print("only what was new was read")
PY
}

for kb in ${KNOWLEDGE_BASE:-false true}; do chat "$kb"; done
echo "PASS"
