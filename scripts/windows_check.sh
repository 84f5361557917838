#!/usr/bin/env bash
# Checks the Windows build on this Linux machine, under Wine: the test programs that need no desktop,
# the service (quillon-server.exe) answering from Linux, the desktop program (quillon.exe) in a
# virtual display, and the installer. It needs the Windows dependency cache that scripts/windows.sh
# builds (long: Qt, MuPDF, Tesseract, llama.cpp); without that cache it says so in one line and
# stops, successfully. Screenshots go to BUILD_DIR/screenshots/windows (default BUILD_DIR: build-win).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"
# shellcheck source=lib.sh
source "$here/lib.sh"
# shellcheck source=windows/deps.sh
source "$here/windows/deps.sh"
# shellcheck source=windows/package.sh
source "$here/windows/package.sh"

log() { printf '\033[1;34m[windows]\033[0m %s\n' "$*"; }
fail() { printf '\033[1;31m[windows] FAILED:\033[0m %s\n' "$*" >&2; exit 1; }

# Only a complete cache counts; its absence is not a failure (a cold machine would need the long
# dependency build first, which is not part of the test command).
if ! win_cache_complete; then
    echo "[windows] Windows checks skipped: the Windows dependency cache in $(win_root) is missing or incomplete (bash scripts/windows.sh builds it)"
    exit 0
fi

win_ensure_build_tools
build_dir="${BUILD_DIR:-$root/build-win}"
export CCACHE_DIR="${CCACHE_DIR:-$(cache_root)/ccache}"
# A Wine installation of its own (a fresh "computer") for the run, the build's runs of the model
# generator among it, started completely before anything else runs in it. (Its server is not kept
# up: the services it starts for the first program hold that program's output open, and the build
# waits for the end of the output of each step.)
export WINEPREFIX="$build_dir/wine"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$build_dir"
wineboot -i >/dev/null 2>&1
wineserver -w
trap 'wineserver -k 2>/dev/null || true' EXIT
log "building Quillon for Windows in $build_dir"
win_build_quillon "$build_dir"
win_package "$build_dir"
stage="$build_dir/stage/quillon"
shots="$build_dir/screenshots/windows"
rm -rf "$shots" && mkdir -p "$shots"

# Wine takes the fonts of this machine. Its GDI cannot read Debian's colour emoji font (bitmaps only:
# the outline metrics it reports for it are garbage, which brings a Qt program down when a missing
# character sends it there), and it reads every font folder fontconfig names, whatever the rules say;
# so the Wine of the checks sees a plain set of folders: DejaVu, Open Sans and Inconsolata.
export FONTCONFIG_FILE="$build_dir/wine-fonts.conf"
cat >"$FONTCONFIG_FILE" <<FONTS
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/truetype/open-sans</dir>
  <dir>/usr/share/fonts/truetype/inconsolata</dir>
  <cachedir>$build_dir/fontconfig-cache</cachedir>
</fontconfig>
FONTS

wine_local="$(winepath -u 'C:\users\root\AppData\Local' 2>/dev/null | tr -d '\r')"
[ -d "$wine_local" ] || fail "Wine's LOCALAPPDATA folder ($wine_local) is missing"
data="$wine_local/Quillon"
model="$build_dir/models/tiny.gguf"

work="$(mktemp -d)"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wineserver -k 2>/dev/null || true
    if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

json_field() {  # json_field <json> <python expression on d>
    python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for <shell condition> <seconds>
    local deadline=$((SECONDS + $2))
    until eval "$1"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.3
    done
}

# ---------------------------------------------------------------------------------------------
# The test programs (no desktop): settings, paths, security, text, knowledge base, attachments with
# MuPDF and the bundled tesseract.exe, the model manager on the tiny model, the service over loopback.
# ---------------------------------------------------------------------------------------------
# The grammar tests (hundreds of sampled replies held to grammars, over 20 minutes on two cores) are
# left out: what they check is llama.cpp's sampling, the same code on every platform, and they run
# on Linux in every test run; the unit tests of the same chat formats run here.
log "running the test programs under Wine"
# A test program that fails is run once more, named in the log: now and then Wine fails a program
# it starts (one ended before it ran, with no output and no time; one hung after "wine client error:
# wakeup read: Bad file descriptor"; never when tried alone). A test that fails twice fails the check.
if ! (cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE grammar); then
    log "run again under Wine: $(cut -d: -f2 "$build_dir/Testing/Temporary/LastTestsFailed.log" | paste -sd ' ')"
    (cd "$build_dir" && ctest --output-on-failure --rerun-failed --timeout 600) || fail "test programs under Wine"
fi

# ---------------------------------------------------------------------------------------------
# quillon-server.exe from the portable folder, spoken to from Linux.
# ---------------------------------------------------------------------------------------------
# run_server <label> <program> <data folder> [NAME=value...]: quillon-server.exe with those variables,
# its log started afresh; returns once it answers and sets url and server_pid.
run_server() {
    local label="$1" program="$2" folder="$3"
    shift 3
    rm -f "$folder/logs/quillon.log"
    port="$(free_port)"
    url="http://127.0.0.1:$port"
    env HOST=127.0.0.1 PORT="$port" N_CTX=512 MODEL_IDLE_MINUTES=0 "$@" wine "$program" >"$work/$label.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    wait_for "curl -fsS --max-time 2 $url/api/health >/dev/null 2>&1" 120 \
        || { cat "$folder/logs/quillon.log" "$work/$label.out" >&2 || true; fail "$label: quillon-server.exe did not answer"; }
}
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
}

mkdir -p "$data/models"
cp "$model" "$data/models/llm.gguf"
run_server server "$stage/quillon-server.exe" "$data"
health="$(curl -fsS "$url/api/health")"
[ "$(json_field "$health" 'd["status"]')" = ok ] || fail "/api/health answered $health"
log "server: /api/health -> $health"
status="$(curl -fsS "$url/api/status")"
log "server: /api/status -> $status"

stream="$(curl -fsS -N --max-time 120 -X POST "$url/api/generate" -H 'Content-Type: application/json' \
    -d '{"user_prompt": "Hello", "max_tokens": 16, "temperature": 0, "stream": true}')" || fail "streamed /api/generate"
pieces="$(grep -c '^data: {' <<<"$stream" || true)"
grep -q '^data: \[DONE\]' <<<"$stream" || fail "the stream did not end with [DONE]: $stream"
[ "$pieces" -ge 1 ] || fail "the stream carried no piece: $stream"
log "server: streamed /api/generate -> $pieces pieces, then [DONE]"

python3 "$here/windows/make_pdfs.py" "$work"
upload() {  # upload <file> -> the ingest answer
    curl -fsS --max-time 300 -X POST "$url/api/rag/ingest" -F "file=@$1"
}
answer="$(upload "$work/text.pdf")" || fail "uploading a text PDF"
log "server: text PDF -> $answer"
[ "$(json_field "$answer" 'd["chunks_added"] > 0')" = True ] || fail "the text PDF gave no chunks: $answer"
answer="$(upload "$work/scanned.pdf")" || fail "uploading a scanned PDF"
log "server: scanned PDF -> $answer"
[ "$(json_field "$answer" 'd["chunks_added"] > 0')" = True ] || fail "the scanned page gave no chunks: $answer"
query="$(curl -fsS --max-time 120 -X POST "$url/api/rag/query" -H 'Content-Type: application/json' \
    -d '{"user_prompt": "lighthouse keeper", "max_tokens": 4, "temperature": 0}')" || fail "/api/rag/query"
json_field "$query" '"\n".join(c["text"] for c in d["context_chunks"])' >"$work/chunks.txt"
grep -qi "lighthouse" "$work/chunks.txt" || fail "the OCR text of the scanned page is not found: $query"
log "server: the scanned page's words were read by OCR and are found by a query"

if command -v chromium >/dev/null; then
    chromium --headless --no-sandbox --disable-gpu --window-size=1280,900 --virtual-time-budget=10000 \
        --screenshot="$shots/docs.png" "$url/docs" >/dev/null 2>&1 || fail "Chromium could not render /docs"
    [ -s "$shots/docs.png" ] || fail "no screenshot of /docs"
    dump="$(chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=10000 --dump-dom "$url/docs" 2>/dev/null)"
    grep -q 'swagger-ui' <<<"$dump" && grep -q '/api/generate' <<<"$dump" || fail "/docs did not render the API"
    log "server: /docs renders in headless Chromium ($shots/docs.png)"
fi
kill "$server_pid" 2>/dev/null || true
wineserver -k 2>/dev/null || true
grep -q "Serving on" "$data/logs/quillon.log" || fail "the packaged program's output is not in $data/logs/quillon.log"
log "server: the packaged program's output went to %LOCALAPPDATA%\\Quillon\\logs\\quillon.log"
# Without a display Wine's Vulkan has no device to offer: one INFO line, and the model on the CPU.
line="$(grep -o 'No GPU device: .*' "$data/logs/quillon.log" | head -1)"
[ -n "$line" ] || fail "without a Vulkan device the log says nothing of the GPU"
log "server: $line"

# ---------------------------------------------------------------------------------------------
# The Vulkan back end: Wine hands Vulkan calls to this machine's Vulkan loader, here to Mesa's
# lavapipe (a Vulkan device that runs on the processor; ggml passes over such devices unless told to
# use one). Wine's Vulkan goes through its graphics driver, which needs a display: the runs get a
# virtual one, with Wine started afresh on it. The same greedy request on the CPU (N_GPU_LAYERS=0)
# for comparison.
# ---------------------------------------------------------------------------------------------
icd="/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
# shellcheck source=xvfb.sh
source "$here/xvfb.sh"
XVFB_PID=""
wineserver -k 2>/dev/null || true
start_xvfb "$work" || fail "Xvfb did not start"
[ -f "$icd" ] || fail "lavapipe's driver manifest $icd is missing (mesa-vulkan-drivers)"
run_server vulkan "$stage/quillon-server.exe" "$data" VK_ICD_FILENAMES="$icd" GGML_VK_VISIBLE_DEVICES=0
python3 "$here/checks/greedy.py" stream "$url" "$work/vulkan.json" 64 \
    || { cat "$data/logs/quillon.log" >&2; fail "vulkan: the greedy reply failed"; }
log "vulkan: $(grep -o 'GPU device: .*' "$data/logs/quillon.log" | head -1)"
line="$(grep -o 'llm.gguf runs on GPU device .*' "$data/logs/quillon.log")" \
    || { cat "$data/logs/quillon.log" >&2; fail "vulkan: the model did not go to the Vulkan device"; }
log "vulkan: $line"
python3 -c 'import re, sys; m = re.search(r"\(Vulkan0\): (\d+) of (\d+) layers offloaded", sys.argv[1]); sys.exit(not (m and m[1] == m[2]))' "$line" \
    || fail "vulkan: not every layer went to the Vulkan device: $line"
status="$(curl -fsS "$url/api/status")"
[ "$(json_field "$status" 'd["device"].startswith("llvmpipe")')" = True ] || fail "vulkan: /api/status names another device: $status"
log "vulkan: /api/status device: $(json_field "$status" 'd["device"]')"
stop_server
run_server cpu "$stage/quillon-server.exe" "$data" VK_ICD_FILENAMES="$icd" GGML_VK_VISIBLE_DEVICES=0 N_GPU_LAYERS=0
python3 "$here/checks/greedy.py" stream "$url" "$work/cpu.json" 64 \
    || { cat "$data/logs/quillon.log" >&2; fail "cpu: the greedy reply failed"; }
grep -q 'llm.gguf runs on the CPU (N_GPU_LAYERS is 0)' "$data/logs/quillon.log" \
    || { cat "$data/logs/quillon.log" >&2; fail "N_GPU_LAYERS=0: the model did not stay on the CPU"; }
[ "$(json_field "$(curl -fsS "$url/api/status")" 'd["device"]')" = CPU ] || fail "N_GPU_LAYERS=0: /api/status names a GPU"
stop_server
kill "$XVFB_PID" 2>/dev/null || true
unset DISPLAY
python3 "$here/checks/greedy.py" compare "$work/vulkan.json" "$work/cpu.json" "[windows]" "lavapipe under Wine"

# ---------------------------------------------------------------------------------------------
# Folders named in any script: the installation (the OCR engine's data with it), the data folder,
# the temporary folder and the model file under a folder whose name Windows' ANSI code page cannot
# spell. First start, model load and reply, a scanned PDF read by OCR and found, the log written;
# then the desktop program's conversation saved and read back.
# ---------------------------------------------------------------------------------------------
name='数据 Ζωή Дом'
home_u="$(winepath -u 'C:\users\root' 2>/dev/null | tr -d '\r')/$name"
mkdir -p "$home_u/AppData/Local" "$home_u/Temp" "$home_u/Модели"
cp -r "$stage" "$home_u/Quillon"
cp "$model" "$home_u/Модели/llm.gguf"
to_windows() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# Wine takes its command lines and environment in the build machine's character set: UTF-8 here.
export LC_ALL=C.UTF-8
# Wine sets a program's LOCALAPPDATA, TEMP and TMP from the user's profile in its registry, whatever
# the environment says: the profile is moved there, and back afterwards.
shell_folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer'
set_profile() {  # set_profile <Local AppData> <TEMP>
    wine reg add "$shell_folders\User Shell Folders" /v 'Local AppData' /t REG_EXPAND_SZ /d "$1" /f >/dev/null 2>&1
    wine reg add "$shell_folders\Shell Folders" /v 'Local AppData' /d "$1" /f >/dev/null 2>&1
    wine reg add 'HKCU\Environment' /v TEMP /d "$2" /f >/dev/null 2>&1
    wine reg add 'HKCU\Environment' /v TMP /d "$2" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
}
set_profile "$(to_windows "$home_u/AppData/Local")" "$(to_windows "$home_u/Temp")"
[ "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" != 'C:\users\root\AppData\Local' ] \
    || fail "names: Wine kept its own LOCALAPPDATA"
export MODEL_FILE="$(to_windows "$home_u/Модели/llm.gguf")"
data_u="$home_u/AppData/Local/Quillon"
run_server names "$home_u/Quillon/quillon-server.exe" "$data_u"
reply="$(curl -fsS --max-time 120 -X POST "$url/api/generate" -H 'Content-Type: application/json' \
    -d '{"user_prompt": "Hello", "max_tokens": 8, "temperature": 0}')" \
    || { cat "$data_u/logs/quillon.log" >&2 || true; fail "names: no reply from the model under $MODEL_FILE"; }
log "names: model $MODEL_FILE loaded, reply: $reply"
answer="$(upload "$work/scanned.pdf")" || { cat "$data_u/logs/quillon.log" >&2; fail "names: uploading a scanned PDF"; }
[ "$(json_field "$answer" 'd["chunks_added"] > 0')" = True ] || fail "names: the scanned page gave no chunks: $answer"
query="$(curl -fsS --max-time 120 -X POST "$url/api/rag/query" -H 'Content-Type: application/json' \
    -d '{"user_prompt": "lighthouse keeper", "max_tokens": 4, "temperature": 0}')" || fail "names: /api/rag/query"
json_field "$query" '"\n".join(c["text"] for c in d["context_chunks"])' | grep -qi lighthouse \
    || fail "names: the OCR text of the scanned page is not found: $query"
log "names: a scanned PDF read by OCR (engine and data in $home_u/Quillon) is found by a query"
kill "$server_pid" 2>/dev/null || true
wineserver -k 2>/dev/null || true
grep -qF "Loading model from $MODEL_FILE" "$data_u/logs/quillon.log" \
    || { cat "$data_u/logs/quillon.log" >&2; fail "names: the log does not name the model in UTF-8"; }
log "names: the log in $data_u/logs names the model as it is spelled"
mkdir -p "$shots/names"
bash "$here/windows/desktop_check.sh" "$home_u/Quillon/quillon.exe" "$data_u" "$shots/names" "$work" \
    || fail "the desktop program under folders named in any script"
set_profile 'C:\users\root\AppData\Local' 'C:\users\root\Temp'
unset LC_ALL MODEL_FILE

# ---------------------------------------------------------------------------------------------
# quillon.exe in a virtual display: the window, the running service, a typed message and its reply,
# and the session file with CR LF line breaks.
# ---------------------------------------------------------------------------------------------
bash "$here/windows/desktop_check.sh" "$stage/quillon.exe" "$data" "$shots" "$work" || fail "the desktop program under Wine"

# ---------------------------------------------------------------------------------------------
# The installer: silent install for this user, the installed program answers, the uninstaller
# removes the program and keeps the data.
# ---------------------------------------------------------------------------------------------
setup="$(ls "$build_dir"/quillon-*-setup-x64.exe)"
wine "$setup" /S >/dev/null 2>&1 || fail "the installer failed"
installed="$wine_local/Programs/Quillon"
for f in quillon.exe quillon-server.exe Qt6Widgets.dll platforms/qwindows.dll vendor/tesseract/tesseract.exe \
    vendor/tesseract/tessdata/eng.traineddata vendor/web/redoc/redoc.standalone.js quillon-install.marker uninstall.exe; do
    [ -e "$installed/$f" ] || fail "the installer did not install $f"
done
start_menu="$(winepath -u 'C:\users\root\AppData\Roaming\Microsoft\Windows\Start Menu\Programs' | tr -d '\r')"
[ -e "$start_menu/Quillon.lnk" ] || fail "no Start-menu entry"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon' /v DisplayName 2>/dev/null \
    | grep -q Quillon || fail "no entry in Apps & features"
port="$(free_port)"
HOST=127.0.0.1 PORT="$port" N_CTX=512 wine "$installed/quillon-server.exe" >/dev/null 2>&1 &
pids+=("$!")
wait_for "curl -fsS --max-time 2 http://127.0.0.1:$port/api/health >/dev/null 2>&1" 120 || fail "the installed program did not answer"
reply="$(curl -fsS --max-time 120 -X POST "http://127.0.0.1:$port/api/generate" -H 'Content-Type: application/json' \
    -d '{"user_prompt": "Hello", "max_tokens": 4, "temperature": 0}')" || fail "the installed program did not reply"
log "installer: installed into %LOCALAPPDATA%\\Programs\\Quillon, answers: $reply"
wineserver -k 2>/dev/null || true
wine "$installed/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller failed"
# The uninstaller runs from a copy of itself and returns at once.
wait_for "[ ! -e '$installed' ]" 60 || { find "$installed" >&2; fail "the uninstaller left $installed"; }
[ ! -e "$start_menu/Quillon.lnk" ] || fail "the Start-menu entry is still there"
[ -f "$data/models/llm.gguf" ] && [ -d "$data/history" ] || fail "uninstalling touched the user's data in $data"
log "installer: the uninstaller removed the program and kept the user's data"
log "all Windows checks passed"
