#!/usr/bin/env bash
# The desktop application as a user drives it, on a virtual X display: start it with the tiny model
# in a fresh data directory, type a message and press Enter, watch the reply stream in and the
# conversation appear under "Today", attach a text file and send it, stop a long reply half-way
# with Esc, hold a forty-message conversation in a small context, open a stored reply written in
# Markdown and see it rendered (a table, a list, a heading), narrow the conversation list with the
# search box, export a conversation as Markdown and regenerate a reply, then (knowledge base on)
# ingest a document, see the counts and watch an answer stream in with its sources. Screenshots of every step go to
# <build>/screenshots/e2e/; the visible texts are checked by reading the screenshots with
# Tesseract, the results by the session files and the service's status.
#
# Usage: desktop_e2e.sh <build-dir>
set -euo pipefail

# shellcheck source=../../scripts/xvfb.sh
source "$(dirname "$0")/../../scripts/xvfb.sh"
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

BUILD_DIR=$(cd "${1:?build directory}" && pwd)
APP="$BUILD_DIR/src/app/quillon"
MODEL="$BUILD_DIR/models/tiny.gguf"
SHOTS="$BUILD_DIR/screenshots/e2e"
for tool in Xvfb xdotool import /usr/bin/convert tesseract curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

e2e_begin e2e

rm -rf "$SHOTS"
mkdir -p "$SHOTS" "$WORK/data/Quillon/models"
cp "$MODEL" "$WORK/data/Quillon/models/llm.gguf"

# A display of our own and a free port.
start_xvfb "$WORK" || fail "Xvfb did not start"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"

shot() { import -window root "$SHOTS/$1.png"; }
# True when the screenshot shows `text` in the main window, read back with OCR: the window's part
# of the image enlarged and turned into
# dark text on light ground first, and both texts compared by their letters and digits only
# ("re:<pattern>" matches a pattern against the squashed text instead).
shows() {
    # $3 (optional): only this part of the window, "WxH+X+Y" relative to it; OCR reads a small
    # strip far better than a window full of a random model's reply.
    local geometry
    geometry=$(xdotool getwindowgeometry --shell "$WID" | awk -F= -v part="${3:-}" '
        /^(X|Y|WIDTH|HEIGHT)=/{v[$1]=$2}
        END{
            if (part == "") { printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]; exit }
            split(part, p, /[x+]/); printf "%sx%s+%s+%s", p[1], p[2], v["X"] + p[3], v["Y"] + p[4]
        }')
    /usr/bin/convert "$SHOTS/$1.png" -crop "$geometry" -resize 200% -colorspace Gray -negate "$WORK/ocr.png"
    tesseract "$WORK/ocr.png" "$WORK/ocr" >/dev/null 2>&1
    python3 - "$WORK/ocr.txt" "$2" <<'PY'
import re, sys
squash = lambda s: re.sub(r"[^0-9a-z]", "", s.lower())
text, wanted = squash(open(sys.argv[1], encoding="utf-8").read()), sys.argv[2]
found = re.search(wanted[3:], text) if wanted.startswith("re:") else squash(wanted) in text
sys.exit(0 if found else 1)
PY
}
# The text OCR reads in part $2 ("WxH+X+Y" relative to the window) of screenshot $1, unsquashed, so
# that marks such as ** or ### can be looked for.
ocr_text() {
    local geometry
    geometry=$(xdotool getwindowgeometry --shell "$WID" | awk -F= -v part="$2" '
        /^(X|Y)=/{v[$1]=$2}
        END{ split(part, p, /[x+]/); printf "%sx%s+%s+%s", p[1], p[2], v["X"] + p[3], v["Y"] + p[4] }')
    /usr/bin/convert "$SHOTS/$1.png" -crop "$geometry" -resize 200% -colorspace Gray -negate "$WORK/ocr.png"
    tesseract "$WORK/ocr.png" "$WORK/ocr" >/dev/null 2>&1
    cat "$WORK/ocr.txt"
}
# The window-relative centre "X Y" of the first word OCR reads as $3 in part $2 of screenshot $1;
# nothing when it is not found.
find_word() {
    local geometry
    geometry=$(xdotool getwindowgeometry --shell "$WID" | awk -F= -v part="$2" '
        /^(X|Y)=/{v[$1]=$2}
        END{ split(part, p, /[x+]/); printf "%sx%s+%s+%s", p[1], p[2], v["X"] + p[3], v["Y"] + p[4] }')
    /usr/bin/convert "$SHOTS/$1.png" -crop "$geometry" -resize 200% -colorspace Gray -negate "$WORK/ocr.png"
    tesseract "$WORK/ocr.png" "$WORK/words" tsv >/dev/null 2>&1
    python3 - "$WORK/words.tsv" "$3" "$2" <<'PY'
import csv, re, sys
_, _, x, y = (int(v) for v in re.split(r"[x+]", sys.argv[3]))
for row in csv.DictReader(open(sys.argv[1], encoding="utf-8"), delimiter="\t", quoting=csv.QUOTE_NONE):
    if sys.argv[2].lower() in (row.get("text") or "").lower():
        print(x + (int(row["left"]) + int(row["width"]) // 2) // 2, y + (int(row["top"]) + int(row["height"]) // 2) // 2)
        break
PY
}
# The conversation list (below the search box) and the status line of the main window, each read
# on its own.
SIDEBAR=240x560+0+170  # below the search box
STATUS_LINE=600x40+240+685
# The status line's text alone, without the input box's edge above it: OCR reads a long line there
# that the strip above misses (a short word like "Ready." it reads better in the taller strip).
STATUS_TEXT=600x30+240+690
# The input box, above the status line.
INPUT_BOX=750x85+246+600
# The knowledge-base tab's status line, between its buttons and its document list.
KB_STATUS=700x26+200+165
# Clicks at window-relative coordinates of the main window.
click() { xdotool mousemove --window "$WID" "$1" "$2" click 1; }
# Answers the file dialog titled $1 with the path $2.
choose_file() {
    wait_for "xdotool search --name '^$1\$' >/dev/null 2>&1" 10 || fail "no '$1' dialog"
    sleep 0.3
    shot "$3"
    xdotool type --delay 5 "$2"
    xdotool key Return
}
session_json() { cat "$WORK"/data/Quillon/history/*.json 2>/dev/null || true; }
# A question about the newest conversation's messages, answered by Python: $1 is an expression over
# `msgs` (its list of messages); prints the result.
newest() {
    python3 - "$WORK/data/Quillon/history" "$1" <<'PY'
import json, pathlib, sys
files = sorted(pathlib.Path(sys.argv[1]).glob("*.json"), key=lambda f: f.stat().st_mtime)
msgs = json.loads(files[-1].read_text(encoding="utf-8"))["messages"] if files else []
print(eval(sys.argv[2]))
PY
}
# The messages of the only conversation as "role: content" lines.
messages() {
    python3 - "$WORK/data/Quillon/history" <<'PY'
import json, pathlib, sys
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    for m in json.loads(f.read_text(encoding="utf-8"))["messages"]:
        print(f"{f.stem} {m['role']}: {m['content'][:60]!r}")
PY
}

start_app() {
    # $1: knowledge base on or off; $2, $3: reply limit and context (default 2000 and 4096). Replies
    # are long enough by default (the tiny model writes 200 tokens in about a tenth of a second) for
    # screenshots to catch one while it arrives.
    XDG_DATA_HOME="$WORK/data" PORT=$PORT RAG_ENABLED=$1 MAX_TOKENS=${2:-2000} N_CTX=${3:-4096} N_THREADS=2 \
        "$APP" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    wait_for "xdotool search --name '^Vesper\$' >/dev/null 2>&1" 30 || fail "the main window did not appear"
    WID=$(xdotool search --name '^Vesper$' | head -1)
    wait_for "curl -sf $BASE/api/health >/dev/null" 30 || fail "the service did not answer"
    sleep 2.5  # the window's first health poll comes 2 s after start
}

stop_app() {
    kill "$APP_PID"
    wait_for "! kill -0 $APP_PID 2>/dev/null" 15 || fail "the application did not stop"
    APP_PID=""
}

# --- Chat with streamed replies (knowledge base off) ------------------------------------------
start_app false
shot 01_started
shows 01_started "Server: Running" || fail "the indicator does not show the running service"

replies() { session_json | grep -c '"assistant"' || true; }
click 600 640
xdotool type --delay 15 "Hello Vesper, tell me a story"
shot 02_typed
# The tiny model's reply takes well under a second and sometimes ends after a few words, so a
# screenshot may miss it while it arrives: the message is sent again (up to four times) until one
# shows "Generating… {n} chars", that is, pieces had arrived and the reply was still coming.
streamed=no
for attempt in 1 2 3 4; do
    before=$(replies)
    if [ "$attempt" -gt 1 ]; then
        click 600 640
        xdotool type --delay 5 "Tell me another story"
    fi
    xdotool key Return
    rm -f "$SHOTS"/03_streaming_*.png
    for i in $(seq -w 1 15); do shot "03_streaming_$i"; sleep 0.05; done
    wait_for "[[ \$(replies) -gt $before ]]" 60 || fail "no reply was saved"
    for f in "$SHOTS"/03_streaming_*.png; do
        shows "$(basename "$f" .png)" 're:generating[0-9]+chars' "$STATUS_LINE" && { streamed=yes; break; }
    done
    [[ $streamed == yes ]] && break
    echo "attempt $attempt: no screenshot caught the reply while it arrived"
done
[[ $streamed == yes ]] || fail "no screenshot caught the reply while it arrived"
sleep 0.5
shot 04_reply_done
shows 04_reply_done "Today" "$SIDEBAR" || fail "the conversation is not listed under Today"
shows 04_reply_done "Hello Vesper, tell me a st" "$SIDEBAR" || fail "the sidebar row does not show the conversation's title"
shows 04_reply_done "Ready." "$STATUS_LINE" || fail "the status line does not read Ready."

# Attach a text file, then send it with the next message.
printf 'Quarterly plan: ship the offline assistant.\nBudget approved.\n' >"$WORK/plan.txt"
click 1050 648
choose_file "Select file" "$WORK/plan.txt" 05_attach_dialog
wait_for "shot 06_attached && shows 06_attached 'Extraction:' \"\$STATUS_TEXT\"" 20 || fail "the extraction result was not shown"
shows 06_attached "Quarterly plan" "$INPUT_BOX" || fail "the file's text is not in the input box"
click 600 640
before=$(replies)
xdotool key ctrl+End Return
wait_for "session_json | grep -q 'Quarterly plan'" 60 || fail "the attached text was not sent"
wait_for "[[ \$(replies) -gt $before ]]" 60 || fail "no reply to the attachment"
sleep 0.5
shot 07_attachment_sent
messages

# Stop a long reply half-way with Esc: the text so far stays, drawn and saved as a finished reply,
# and the model is free for the next message at once. A reply of the tiny model sometimes ends after
# a few words, before a screenshot sees it arrive: then a new conversation tries again.
# Every generation logs one line of what it cost when it ends, a stopped one too.
generations() { grep -c "brightwick.llm.engine: Prompt " "$WORK/data/Quillon/logs/quillon.log" || true; }
caught=no
for attempt in 1 2 3 4 5 6; do
    click 125 111  # New Chat
    click 600 640
    xdotool type --delay 5 "Tell me the longest story you know"
    before=$(replies)
    ended_before=$(generations)
    xdotool key Return
    sleep 0.2
    shot 07a_generating
    # The key goes before the screenshot is read: reading it can take longer than the tiny model's
    # whole reply (over 2,000 tokens a second) on a busy machine.
    xdotool key Escape
    if shows 07a_generating 're:generating[0-9]+chars' "$STATUS_LINE"; then caught=yes; break; fi
    wait_for "[[ \$(replies) -gt $before ]]" 10 || true
    echo "attempt $attempt: the reply ended before a screenshot saw it arrive"
done
[[ $caught == yes ]] || fail "no reply was seen arriving"
# (07a shows the Send button reading Stop; the window tests check its text, OCR misreads the button)
# The generation is over at once (stopped, or ended on its own just before the key).
wait_for "[[ \$(generations) -gt $ended_before ]]" 5 || fail "the stopped reply's generation did not end at once"
wait_for "[[ \$(replies) -gt $before ]]" 10 || fail "the stopped reply was not saved"
stopped=$(newest 'len(msgs[-1]["content"]) if msgs[-1]["role"] == "assistant" else -1')
[[ $stopped -gt 0 ]] || fail "the stopped reply's text was not kept ($stopped characters)"
sleep 0.5
shot 07b_stopped
shows 07b_stopped "Ready." "$STATUS_LINE" || fail "the status line does not read Ready. after a stop"
click 600 640
xdotool type --delay 5 "Hi again"
before=$(replies)
xdotool key Return
# The model is free (the stopped generation ended above); the tiny model's reply may be long.
wait_for "[[ \$(replies) -gt $before ]]" 60 || fail "the message after a stop got no reply"
echo "stopped reply kept with $stopped characters; the next reply came at once"
stop_app

# --- A long conversation in a small context: every reply comes, none is empty ------------------
rm -rf "$WORK/data/Quillon/history"
start_app false 24 512
for i in $(seq 1 40); do
    click 600 640
    xdotool type --delay 2 "Message $i: tell me again about the harbour, the boats and the weather that morning"
    before=$(replies)
    xdotool key Return
    wait_for "[[ \$(replies) -gt $before ]]" 60 || fail "message $i got no reply"
done
empty=$(newest 'sum(1 for m in msgs if m["role"] == "assistant" and not m["content"].strip())')
count=$(newest 'sum(1 for m in msgs if m["role"] == "assistant")')
errors=$(newest 'sum(1 for m in msgs if "[Error:" in m["content"])')
[[ $count -eq 40 && $empty -eq 0 && $errors -eq 0 ]] || fail "40 replies expected, none empty or failed: $count replies, $empty empty, $errors errors"
grep -q "Left out the" "$WORK/app.log" || fail "the conversation never outgrew the context"
shot 07c_long_conversation
echo "40 messages in a context of 512 tokens: 40 replies, none empty; $(grep -c 'Left out the' "$WORK/app.log") fitted to the context"
stop_app

# --- A reply in Markdown; search, export and regenerate -----------------------------------------
rm -rf "$WORK/data/Quillon/history"
mkdir -p "$WORK/data/Quillon/history"
python3 - "$WORK/data/Quillon/history" <<'PY'
import json, pathlib, sys
reply = ("### Harbour report\n\n| Boat | Crew |\n|---|---|\n| Osprey | 4 |\n| Kestrel | 6 |\n\n"
         "- Weather: **calm**\n- Tide: *rising*\n\n```python\nprint('all boats in')\n```\n\nSee you tomorrow.")
for sid, title, question, answer in [
        ("2025-01-15_09-00-00", "Harbour report", "Summarise the harbour report", reply),
        ("2024-12-01_08-00-00", "Bread recipe", "How do I bake bread?", "Flour, water, salt and time.")]:
    record = {"id": sid, "title": title, "created": sid[:10] + "T" + sid[11:].replace("-", ":"),
              "messages": [{"role": "user", "content": question}, {"role": "assistant", "content": answer}]}
    (pathlib.Path(sys.argv[1]) / f"{sid}.json").write_text(json.dumps(record, indent=2, ensure_ascii=False), encoding="utf-8")
PY
harbour() {
    python3 - "$WORK/data/Quillon/history/2025-01-15_09-00-00.json" "$1" <<'PY'
import json, sys
msgs = json.load(open(sys.argv[1], encoding="utf-8"))["messages"]
print(eval(sys.argv[2]))
PY
}
start_app false 60
CHAT_VIEW=840x500+245+85
REPLY_TOP=400x120+255+175  # the reply's heading, table and list (OCR reads a table best on its own)
click 100 212  # the newest conversation, first under its day header
sleep 1
shot 12_markdown_reply
shows 12_markdown_reply "Summarise the harbour report" "$CHAT_VIEW" || fail "the stored conversation did not open"
rendered=$(ocr_text 12_markdown_reply "$REPLY_TOP")
everything=$(ocr_text 12_markdown_reply "$CHAT_VIEW")
echo "$rendered" | tr -s '\n'
for word in "Harbour report" Boat Osprey Kestrel Weather calm rising; do
    grep -qi "$word" <<<"$rendered" || fail "the rendered reply does not show '$word'"
done
for mark in '###' '**' '|---' '*rising*' '```'; do
    grep -qF -- "$mark" <<<"$rendered$everything" && fail "the reply shows the Markdown mark '$mark' instead of rendering it"
done

# Search: Ctrl+F, then the list narrows as the word is typed.
xdotool key ctrl+f
xdotool type --delay 20 "harbour"
sleep 0.5
shot 13_search
shows 13_search "Harbour report" "$SIDEBAR" || fail "the search lost the matching conversation"
shows 13_search "Bread recipe" "$SIDEBAR" && fail "the search did not narrow the list"
xdotool key ctrl+a BackSpace
sleep 0.5
shot 13b_search_cleared
shows 13b_search_cleared "Bread recipe" "$SIDEBAR" || fail "the emptied search box did not bring the list back"

# Export as Markdown from the conversation's "⋯" menu.
click 217 212
sleep 0.5
shot 14_thread_menu
xdotool key Down Down Return
wait_for "xdotool search --name '^Export as Markdown\$' >/dev/null 2>&1" 10 || fail "no 'Export as Markdown' dialog"
sleep 0.5
shot 14b_export_dialog
xdotool key ctrl+a
xdotool type --delay 5 "$WORK/harbour.md"
xdotool key Return
wait_for "[[ -f '$WORK/harbour.md' ]]" 10 || fail "the export wrote no file"
sleep 0.3
shot 14c_exported
python3 - "$WORK/harbour.md" <<'PY' || fail "the exported file is not as expected"
import sys
text = open(sys.argv[1], encoding="utf-8").read()
print(text)
assert text.startswith("# Harbour report\n\nDate: 2025-01-15 09:00\n"), "title and date"
assert "\n**You**\n\nSummarise the harbour report\n" in text, "the question under You"
assert "\n**Vesper**\n\n### Harbour report\n\n| Boat | Crew |\n|---|---|\n| Osprey | 4 |" in text, "the reply under Vesper"
assert "```python\nprint('all boats in')\n```" in text, "the code block"
PY

# Regenerate: the button under the last reply asks again; the new reply replaces the old one in the file.
old_reply=$(harbour 'msgs[-1]["content"][:30]')
# True once the file holds the question and one reply that is not the stored one.
new_reply() { harbour 'len(msgs) == 2 and msgs[-1]["role"] == "assistant" and not msgs[-1]["content"].startswith("### Harbour")'; }
regenerated=no
for attempt in 1 2 3; do
    shot 15_before_regenerate
    at=$(find_word 15_before_regenerate "$CHAT_VIEW" Regenerate)
    [[ -n "$at" ]] || fail "no Regenerate button was found under the last reply"
    click $at
    wait_for "[[ \$(new_reply) == True ]]" 60 && { regenerated=yes; break; }
    echo "attempt $attempt: the regenerated reply was empty"
done
[[ $regenerated == yes ]] || fail "regenerate did not replace the reply in the file"
[[ $(harbour 'msgs[0]["content"]') == "Summarise the harbour report" ]] || fail "regenerate changed the question"
# On screen the new reply has taken the old one's place, with the button under it again.
wait_for "shot 15b_regenerated && shows 15b_regenerated Regenerate '$CHAT_VIEW'" 10 || fail "no Regenerate button under the new reply"
after=$(ocr_text 15b_regenerated "$CHAT_VIEW")
grep -qiE "osprey|kestrel|see you tomorrow" <<<"$after" && fail "the old reply is still shown after regenerating"
echo "regenerated: '$old_reply' became '$(harbour 'msgs[-1]["content"][:30]')'"
stop_app

# --- Knowledge base (on): ingest a document, see the counts, ask about it ---------------------
for i in $(seq 40); do echo "Line $i of the quarterly plan: the assistant ships offline in March."; done >"$WORK/plan.md"
start_app true
click 1014 66
sleep 0.5
shot 08_knowledge_base_tab
shows 08_knowledge_base_tab "No documents ingested yet." "$KB_STATUS" || fail "the knowledge-base tab does not show its first status"
click 486 140
choose_file "Select document" "$WORK/plan.md" 09_ingest_dialog
wait_for "curl -sf $BASE/api/status | grep -q '\"total_docs\":1'" 30 || fail "the document was not ingested"
wait_for "shot 10_ingested && shows 10_ingested 'Documents: 1' \"\$KB_STATUS\"" 15 || fail "the counts were not shown"
shows 10_ingested "Done: {'doc_name': 'plan.md'" || fail "the log does not show the answer"
curl -sf "$BASE/api/status" | python3 -c 'import json,sys; print("status:", json.load(sys.stdin)["rag_stats"])'

click 795 66
# The answer streams: sent again (up to four times) until a screenshot catches it arriving.
streamed=no
for attempt in 1 2 3 4; do
    click 600 640
    xdotool type --delay 5 "When does the assistant ship?"
    before=$(replies)
    xdotool key Return
    rm -f "$SHOTS"/11_knowledge_base_streaming_*.png
    for i in $(seq -w 1 15); do shot "11_knowledge_base_streaming_$i"; sleep 0.05; done
    wait_for "[[ \$(replies) -gt $before ]]" 90 || fail "no knowledge-base reply"
    for f in "$SHOTS"/11_knowledge_base_streaming_*.png; do
        shows "$(basename "$f" .png)" 're:generating[0-9]+chars' "$STATUS_LINE" && { streamed=yes; break; }
    done
    [[ $streamed == yes ]] && break
    echo "attempt $attempt: no screenshot caught the knowledge-base answer while it arrived"
done
[[ $streamed == yes ]] || fail "the knowledge-base answer did not stream"
wait_for "session_json | grep -q 'When does the assistant ship'" 30 || fail "the question was not saved"
# The small line below the answer, read from a strip of its own (the reply's text around it is noise
# to OCR): at the bottom of the chat view when the reply fills it, higher up after a short reply, so
# the strips are read from the bottom up. On a busy machine the window may take a moment to show it.
sources_shown() {
    local y
    for ((y = 542; y >= 85; y -= 12)); do
        shows "$1" 'Sources: plan.md' "400x24+245+$y" && return 0
    done
    return 1
}
wait_for "shot 11_knowledge_base_reply && sources_shown 11_knowledge_base_reply" 10 ||
    fail "the answer's sources are not shown"
[[ $(newest 'msgs[-1].get("sources")') == "['plan.md']" ]] || fail "the sources were not saved with the answer"
stop_app

echo "PASS: screenshots in $SHOTS"
ls "$SHOTS"
