#!/usr/bin/env bash
# The Windows desktop program under Wine in a virtual display, as a user meets it: the window
# appears, its indicator shows the running service, a typed message gets a reply, the
# conversation's session file is written with CR LF line breaks, and the program started again reads
# the conversation back and lists it. The visible texts are read from
# screenshots with OCR (the build machine's tesseract).
#   desktop_check.sh <quillon.exe> <data folder (%LOCALAPPDATA%\Quillon)> <screenshot folder> <work folder>
# WINEPREFIX and the rest of Wine's settings come from the caller; the model is in the data folder.
set -euo pipefail
app="$1" data="$2" shots="$3" work="$4"

log() { printf '\033[1;34m[windows]\033[0m desktop: %s\n' "$*"; }
fail() {
    printf '\033[1;31m[windows] FAILED:\033[0m desktop: %s\n' "$*" >&2
    tail -30 "$data/logs/quillon.log" >&2 2>/dev/null || true
    exit 1
}
wait_for() {
    local deadline=$((SECONDS + $2))
    until eval "$1"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.3
    done
}

# shellcheck source=../xvfb.sh
source "$(dirname "$0")/../xvfb.sh"
XVFB_PID=""
app_pid=""
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; wineserver -k 2>/dev/null; [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true' EXIT
start_xvfb "$work" || fail "Xvfb did not start"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
start_app() {
    PORT="$port" RAG_ENABLED=false MAX_TOKENS=64 N_CTX=2048 wine "$app" >>"$work/desktop.out" 2>&1 &
    app_pid=$!
}
start_app

shot() { import -window root "$shots/$1.png"; }
# shows <screenshot> <text>: the main window's part of the screenshot, read with OCR, contains the
# text (letters and digits compared only).
shows() {
    local geometry
    geometry=$(xdotool getwindowgeometry --shell "$wid" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/{v[$1]=$2}
        END{printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]}')
    convert "$shots/$1.png" -crop "$geometry" -resize 200% -colorspace Gray -negate "$work/ocr.png"
    tesseract "$work/ocr.png" "$work/ocr" >/dev/null 2>&1
    python3 - "$work/ocr.txt" "$2" <<'PY'
import re, sys
squash = lambda s: re.sub(r"[^0-9a-z]", "", s.lower())
sys.exit(0 if squash(sys.argv[2]) in squash(open(sys.argv[1], encoding="utf-8").read()) else 1)
PY
}

wait_for_window() {
    wait_for "xdotool search --name '^Vesper\$' >/dev/null 2>&1" 120 || { shot no_window; fail "the main window did not appear"; }
    wid="$(xdotool search --name '^Vesper$' | head -1)"
}
wait_for_window
log "the window appeared"
wait_for "curl -fsS --max-time 2 http://127.0.0.1:$port/api/health >/dev/null 2>&1" 120 || fail "the window's service did not answer"
running=no
for _ in $(seq 1 20); do
    sleep 1
    shot 01_started
    if shows 01_started "Server: Running"; then running=yes; break; fi
done
[ "$running" = yes ] || fail "the indicator never showed 'Server: Running' ($shots/01_started.png)"
log "the indicator shows 'Server: Running' ($shots/01_started.png)"

# The input box lies at the bottom of the chat; click it and type.
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool mousemove --window "$wid" 600 640 click 1
sleep 0.5
xdotool type --delay 20 "Hello Vesper from Windows"
xdotool key Return
replied() {
    python3 - "$data/history" <<'PY'
import json, pathlib, sys
for f in pathlib.Path(sys.argv[1]).glob("*.json"):
    msgs = json.loads(f.read_text(encoding="utf-8"))["messages"]
    if any(m["role"] == "user" and "from Windows" in m["content"] for m in msgs) and \
       any(m["role"] == "assistant" and m["content"] for m in msgs):
        sys.exit(0)
sys.exit(1)
PY
}
wait_for replied 120 || { shot 02_no_reply; fail "no reply was stored in $data/history ($shots/02_no_reply.png)"; }
sleep 1
shot 02_replied
shows 02_replied "Hello Vesper from Windows" || fail "the message is not shown in the window ($shots/02_replied.png)"
log "a typed message got a reply ($shots/02_replied.png)"

session="$(ls "$data"/history/*.json | head -1)"
python3 - "$session" <<'PY' || fail "the session file $session does not use CR LF line breaks"
import sys
data = open(sys.argv[1], "rb").read()
lf, crlf = data.count(b"\n"), data.count(b"\r\n")
sys.exit(0 if lf > 0 and lf == crlf else 1)
PY
log "the session file $(basename "$session") has CR LF line breaks"

# Started again, the program reads the conversation back and lists it in its sidebar.
kill "$app_pid" 2>/dev/null || true
wineserver -k 2>/dev/null || true
wait_for "! xdotool search --name '^Vesper\$' >/dev/null 2>&1" 60 || fail "the window did not close"
start_app
wait_for_window
wait_for "curl -fsS --max-time 2 http://127.0.0.1:$port/api/health >/dev/null 2>&1" 120 || fail "the window's service did not answer after the restart"
sleep 2
xdotool windowactivate --sync "$wid" 2>/dev/null || true
listed=no
for _ in $(seq 1 10); do
    shot 03_reopened
    if shows 03_reopened "Hello Vesper"; then listed=yes; break; fi
    sleep 1
done
[ "$listed" = yes ] || fail "the restarted program does not list the conversation ($shots/03_reopened.png)"
log "the restarted program lists the conversation ($shots/03_reopened.png)"
