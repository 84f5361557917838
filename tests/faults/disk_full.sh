#!/usr/bin/env bash
# quillon-server on a full disk: the server runs under a file-size limit (writes past 1 MiB fail
# as they would on a full disk; the limit's signal is ignored, as a full disk sends none). Uploads
# that cannot be written, an addition whose rows cannot be stored and one whose refitted model
# cannot be saved each fail with an error answer, leave no temporary file, keep the knowledge base
# consistent, and the service goes on. After a restart without the limit the saved model answers,
# and the next addition makes everything searchable.
#   tests/faults/disk_full.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"

# shellcheck source=../testing/start_server.sh
source "$root/tests/testing/start_server.sh"
export TMPDIR="$work/tmp" MODEL_IDLE_MINUTES=0 N_CTX=2048
mkdir -p "$TMPDIR"
cat >"$work/limited.sh" <<LIMITED
#!/usr/bin/env bash
trap '' XFSZ
ulimit -f 1024
exec "$build/src/app/quillon-server" "\$@"
LIMITED
chmod +x "$work/limited.sh"

failures=0
check() {  # check <what> <command...>
    if "${@:2}"; then echo "[disk-full] ok: $1"; else echo "[disk-full] FAILED: $1"; failures=$((failures + 1)); fi
}
upload() {  # upload <endpoint> <file> -> status code; the answer in $work/answer
    curl -s -o "$work/answer" -w '%{http_code}' -F "file=@$2" "http://127.0.0.1:$port$1"
}
stats() { curl -sf "http://127.0.0.1:$port/api/status" | python3 -c 'import json,sys; s=json.load(sys.stdin)["rag_stats"]; print(s["total_docs"], s["total_chunks"])'; }
sources() {  # sources <question> -> the documents of the chunks the answer used
    curl -sf -H 'Content-Type: application/json' -d "{\"user_prompt\": \"$1\", \"max_tokens\": 1, \"top_k\": 1}" \
        "http://127.0.0.1:$port/api/rag/query" | python3 -c 'import json,sys; print(" ".join(sorted({c["source"] for c in json.load(sys.stdin)["context_chunks"]})))'
}
no_temporary_files() { [ -z "$(find "$TMPDIR" "$work/data/Quillon/rag" -mindepth 1 \( -name 'quillon-*' -o -name '*.tmp' -o -name '*.part' -o -name '.quillon-page-*' \) 2>/dev/null)" ]; }
answered() { [ "$(cat "$work/status")" = "$1" ]; }

python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(7)
open(f"{work}/owls.txt", "w").write("Owls hunt at night and see well in the dark.\n")
open(f"{work}/herons.txt", "w").write("Herons wait motionless in shallow water for fish.\n")
open(f"{work}/big.txt", "w").write("x" * (1536 * 1024))  # more than the limit: its upload cannot be written
# A few hundred kilobytes of distinct words: the rows fit, the refitted model's files do not.
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 9))) for _ in range(30000)]
# (A marker word often enough to stay among the most frequent terms the model keeps.)
text = [rng.choice(words) if i % 2500 else "zanzibarquill" for i in range(50000)]
open(f"{work}/lexicon.txt", "w").write(" ".join(text) + "\n")
PY

start_server "$work/limited.sh" "$build/models/tiny.gguf"
echo "[disk-full] quillon-server (pid $pid) on port $port, writes limited to 1 MiB"

upload /api/attachments/extract "$work/big.txt" >"$work/status"
check "an extraction whose upload cannot be written fails" answered 500
check "... and leaves no temporary file" no_temporary_files
upload /api/rag/ingest "$work/big.txt" >"$work/status"
check "an ingestion whose upload cannot be written fails" answered 500
check "... and stores nothing" test "$(stats)" = "0 0"

upload /api/rag/ingest "$work/owls.txt" >"$work/status"
check "a small document is still taken" answered 200
check "... and stored" test "$(stats)" = "1 1"

upload /api/rag/ingest "$work/lexicon.txt" >"$work/status"
check "an addition whose refitted model cannot be saved fails" answered 500
check "... its rows stay stored" test "$(stats | cut -d' ' -f1)" = 2
check "... and no temporary file is left" no_temporary_files
check "... the previous model still answers" test "$(sources 'owls at night')" = owls.txt
check "the service goes on" curl -sf "http://127.0.0.1:$port/api/health" -o /dev/null

kill -TERM "$pid"
server_status=0
wait "$pid" || server_status=$?
check "the limited server stops cleanly" test "$server_status" -eq 0

# Room again: the saved model loads, and the next addition refits over every stored row.
XDG_DATA_HOME="$work/data" PORT=0 HOST=127.0.0.1 "$build/src/app/quillon-server" >"$work/server2.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    port="$(sed -n 's|.*Serving on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server2.log" | head -1)"
    [ -n "$port" ] && break
    sleep 0.1
done
check "after a restart the saved model answers" test "$(sources 'owls at night')" = owls.txt
upload /api/rag/ingest "$work/herons.txt" >"$work/status"
check "the next addition is taken" answered 200
check "... and makes the stored rows searchable" test "$(sources 'zanzibarquill')" = lexicon.txt
check "... its own too" test "$(sources 'herons in shallow water')" = herons.txt
kill -TERM "$pid"
wait "$pid" || true
pid=""
if grep -E "\[CRITICAL\]" "$work/server.log" "$work/server2.log"; then failures=$((failures + 1)); fi

[ "$failures" -eq 0 ] && echo "[disk-full] passed"
exit $((failures > 0))
