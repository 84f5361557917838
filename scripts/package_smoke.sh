#!/usr/bin/env bash
# Builds the packages (scripts/package.sh), installs the Debian package on this machine, checks that
# the installed programs work, and removes the package again; then does the same with the .tar.gz
# unpacked into a temporary directory. Needs root (or sudo) for the package manager.
#   BUILD_DIR (default: build-pkg)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"
# shellcheck source=lib.sh
source "$here/lib.sh"

log() { printf '\033[1;34m[smoke]\033[0m %s\n' "$*"; }
fail() { printf '\033[1;31m[smoke] FAILED:\033[0m %s\n' "$*" >&2; exit 1; }

build_dir="${BUILD_DIR:-$root/build-pkg}"
BUILD_DIR="$build_dir" "$here/package.sh"

debs=("$build_dir"/quillon_*.deb)
archives=("$build_dir"/quillon-*.tar.gz)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one Debian package in $build_dir, found: ${debs[*]}"
{ [ ${#archives[@]} -eq 1 ] && [ -f "${archives[0]}" ]; } || fail "expected one archive in $build_dir, found: ${archives[*]}"
deb="${debs[0]}"
archive="${archives[0]}"
model="$build_dir/models/tiny.gguf"
[ -f "$model" ] || fail "the tiny model $model is missing"

work="$(mktemp -d)"
pids=()
placed_files=()
installed_by_us=0
cleanup() {
    local pid file
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for file in "${placed_files[@]}"; do as_root rm -f "$file"; done
    if [ "$installed_by_us" = 1 ]; then
        log "removing the package"
        as_root apt-get purge -y -qq quillon >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------------------------

# fresh_home <name> [empty]: a fresh home for one program run, with its own working directory and
# data directory, the latter holding the model (none with "empty").
fresh_home() {
    local home="$work/$1"
    mkdir -p "$home/data/Quillon/models" "$home/cwd"
    [ "${2:-}" = empty ] || cp "$model" "$home/data/Quillon/models/llm.gguf"
    printf '%s' "$home"
}

# run_in <home> [NAME=value...] <program>: starts the program in the background with that home and
# those variables; its output goes to <home>/out.log. Sets $last_pid.
run_in() {
    local home="$1"
    shift
    (
        cd "$home/cwd"
        exec env -u OPENAI_COMPAT_ENABLED -u RAG_ENABLED -u BRIGHTWICK_API_KEY -u QUILLON_MODEL_URL \
            HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
            HOST=127.0.0.1 N_CTX=512 MODEL_IDLE_MINUTES=0 "$@"
    ) >"$home/out.log" 2>&1 &
    last_pid=$!
    pids+=("$last_pid")
}

# True while the process runs (a process that has ended but was not waited for yet does not count).
alive() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ]
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for_health <pid> <base url> <log>: waits until the service answers, or the program ends.
wait_for_health() {
    local pid="$1" url="$2" out="$3"
    for _ in $(seq 1 120); do
        alive "$pid" || { cat "$out" >&2; fail "the program ended before its service answered"; }
        if curl -fsS --max-time 2 "$url/api/health" >/dev/null 2>&1; then return 0; fi
        sleep 0.5
    done
    cat "$out" >&2
    fail "no answer from $url/api/health within 60 s"
}

# stop_cleanly <pid> <what> <log>: asks the program to stop (SIGTERM) and wants exit status 0.
stop_cleanly() {
    local pid="$1" what="$2" out="$3" status=0
    kill -TERM "$pid"
    for _ in $(seq 1 60); do
        alive "$pid" || break
        sleep 0.5
    done
    alive "$pid" && { cat "$out" >&2; fail "$what did not stop within 30 s of SIGTERM"; }
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$out" >&2; fail "$what ended with status $status after SIGTERM (0 expected)"; }
    log "$what stopped cleanly"
}

# start_server <home> <label> [NAME=value...] <quillon-server>: starts the service on a free port
# (run_in) and waits until it answers. Sets $last_pid and $server_url.
start_server() {
    local home="$1" label="$2" port=""
    shift 2
    run_in "$home" PORT=0 "$@"
    for _ in $(seq 1 120); do
        port="$(sed -n 's/.*Serving on http:\/\/127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$home/out.log" | head -1)"
        [ -n "$port" ] && break
        alive "$last_pid" || break
        sleep 0.5
    done
    [ -n "$port" ] || { cat "$home/out.log" >&2; fail "$label: quillon-server never said where it serves"; }
    server_url="http://127.0.0.1:$port"
    wait_for_health "$last_pid" "$server_url" "$home/out.log"
}

json_field() {  # json_field <json> <python expression on d>
    python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

# check_server <bin dir> <resource root> <label> [download]: the installed quillon-server answers
# health, status, a generation and the documentation pages, then stops cleanly. With "download" it
# starts without a model and fetches it at start from a model server on this machine.
# A .env in the installation's resource root turns the OpenAI-compatible API off for this run: the
# API being off shows that the program found its resources in the installation, not in the source
# tree it was built from.
check_server() {
    local bin="$1" resources="$2" label="$3" provision="${4:-}" home url port status health docs asset reply
    [ ! -e "$resources/.env" ] || fail "$label: $resources/.env exists already"
    placed_files+=("$resources/.env")
    printf 'OPENAI_COMPAT_ENABLED=false\n' | as_root tee "$resources/.env" >/dev/null
    if [ "$provision" = download ]; then
        home="$(fresh_home "server-$label" empty)"
        start_server "$home" "$label" QUILLON_MODEL_URL="$model_url" "$bin/quillon-server"
    else
        home="$(fresh_home "server-$label")"
        start_server "$home" "$label" "$bin/quillon-server"
    fi
    local pid=$last_pid
    url="$server_url"
    if [ "$provision" = download ]; then
        cmp -s "$model" "$home/data/Quillon/models/llm.gguf" \
            || { cat "$home/out.log" >&2; fail "$label: the first start did not download the model"; }
        log "$label: the first start downloaded the model from $model_url"
    fi

    health="$(curl -fsS "$url/api/health")"
    [ "$(json_field "$health" 'd["status"]')" = ok ] || fail "$label: /api/health answered $health"
    log "$label: /api/health -> $health"

    status="$(curl -fsS "$url/api/status")"
    [ "$(json_field "$status" 'd["model_path"]')" = "$home/data/Quillon/models/llm.gguf" ] \
        || fail "$label: /api/status names another model: $status"
    [ "$(json_field "$status" 'd["openai_compat_enabled"]')" = False ] \
        || fail "$label: $resources/.env was not read, so the program did not use its installed resources: $status"
    log "$label: /api/status -> $status"

    # A reply from the model proves that ggml found and loaded a CPU back end for this processor.
    reply="$(curl -fsS --max-time 120 -X POST "$url/api/generate" -H 'Content-Type: application/json' \
        -d '{"user_prompt": "Hello", "max_tokens": 4, "temperature": 0}')" \
        || { cat "$home/out.log" >&2; fail "$label: /api/generate failed"; }
    json_field "$reply" 'd["text"]' >/dev/null || fail "$label: /api/generate answered $reply"
    status="$(curl -fsS "$url/api/status")"
    [ "$(json_field "$status" 'd["model_loaded"]')" = True ] || fail "$label: the model is not loaded after a generation"
    [ "$(json_field "$status" 'list(d)[-2:]')" = "['device', 'thinking']" ] \
        || fail "$label: /api/status does not end with device and thinking: $status"
    log "$label: /api/generate -> $reply"
    # One line says which device the back ends found (none on a machine without a GPU), and one
    # where the model went.
    [ "$(grep -c 'brightwick.llm.engine: \(No \)\?GPU device' "$home/out.log")" = 1 ] \
        || { cat "$home/out.log" >&2; fail "$label: not exactly one line on the GPU device"; }
    grep -q 'brightwick.llm.engine: llm.gguf runs on ' "$home/out.log" \
        || { cat "$home/out.log" >&2; fail "$label: the load did not say where the model runs"; }
    log "$label: $(grep -o 'brightwick.llm.engine: \(No \)\?GPU device.*' "$home/out.log")"

    docs="$(curl -fsS "$url/docs")"
    grep -q 'swagger-ui-bundle.js' <<<"$docs" || fail "$label: /docs is not the Swagger UI page"
    curl -fsS "$url/docs/assets/swagger-ui-bundle.js" -o "$work/served.js" || fail "$label: /docs script not served"
    asset="$resources/vendor/web/swagger-ui-dist/swagger-ui-bundle.js"
    cmp -s "$work/served.js" "$asset" || fail "$label: /docs script differs from the installed $asset"
    curl -fsS "$url/redoc" | grep -q 'redoc.standalone.js' || fail "$label: /redoc is not the ReDoc page"
    log "$label: /docs and /redoc served with their installed scripts ($(stat -c %s "$asset") bytes)"

    stop_cleanly "$pid" "$label quillon-server" "$home/out.log"
    as_root rm -f "$resources/.env"
}

# stream_greedy <base url> <out file> <max tokens>: a greedy reply through the OpenAI-compatible
# stream (one chunk per token, the token counts at the end). Fails unless the bytes and the text
# are valid UTF-8; writes the pieces, the text and the generation speed (tokens after the first,
# per second between the first piece and the last) as JSON to <out file>.
stream_greedy() {
    python3 "$here/checks/greedy.py" stream "$@"
}

# check_gpu <bin dir>: the Vulkan back end on lavapipe (forced visible: ggml passes over devices that
# are processors), then the same request on the CPU, a load that fails on the device, and machines
# without a Vulkan driver or loader.
check_gpu() {
    local bin="$1" home status reply line icd lib
    # Mesa's Vulkan drivers bring lavapipe, a Vulkan device that runs on the processor: with it the
    # packaged Vulkan back end runs its real code path on a machine without a graphics card.
    ensure_debian_packages mesa-vulkan-drivers
    icd="/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json"
    [ -f "$icd" ] || fail "lavapipe's driver manifest $icd is missing (mesa-vulkan-drivers)"
    local lavapipe=(VK_ICD_FILENAMES="$icd" GGML_VK_VISIBLE_DEVICES=0)

    # Every layer on the Vulkan device.
    home="$(fresh_home gpu-vulkan)"
    start_server "$home" vulkan "${lavapipe[@]}" "$bin/quillon-server"
    local pid=$last_pid url=$server_url
    [ "$(json_field "$(curl -fsS "$url/api/status")" 'd["device"]')" = None ] || fail "vulkan: a device before any load"
    stream_greedy "$url" "$work/vulkan.json" 4 || { cat "$home/out.log" >&2; fail "vulkan: the first reply failed"; }
    line="$(grep -o 'llm.gguf runs on GPU device .*' "$home/out.log")" \
        || { cat "$home/out.log" >&2; fail "vulkan: the model did not go to the Vulkan device"; }
    log "vulkan: $line"
    python3 -c 'import re, sys; m = re.search(r"\(Vulkan0\): (\d+) of (\d+) layers offloaded", sys.argv[1]); sys.exit(not (m and m[1] == m[2]))' "$line" \
        || fail "vulkan: not every layer went to the Vulkan device: $line"
    status="$(curl -fsS "$url/api/status")"
    json_field "$status" 'd["device"].startswith("llvmpipe")' | grep -q True || fail "vulkan: /api/status names another device: $status"
    log "vulkan: /api/status device: $(json_field "$status" 'd["device"]')"
    stream_greedy "$url" "$work/vulkan.json" 64 || { cat "$home/out.log" >&2; fail "vulkan: the greedy reply failed"; }
    stop_cleanly "$pid" "the Vulkan run" "$home/out.log"

    # The same request on the CPU.
    home="$(fresh_home gpu-cpu)"
    start_server "$home" cpu "${lavapipe[@]}" N_GPU_LAYERS=0 "$bin/quillon-server"
    pid=$last_pid url=$server_url
    stream_greedy "$url" "$work/cpu.json" 4 || { cat "$home/out.log" >&2; fail "cpu: the first reply failed"; }
    grep -q 'llm.gguf runs on the CPU (N_GPU_LAYERS is 0): 0 of ' "$home/out.log" \
        || { cat "$home/out.log" >&2; fail "N_GPU_LAYERS=0: the model did not stay on the CPU"; }
    [ "$(json_field "$(curl -fsS "$url/api/status")" 'd["device"]')" = CPU ] || fail "N_GPU_LAYERS=0: /api/status names a GPU"
    stream_greedy "$url" "$work/cpu.json" 64 || { cat "$home/out.log" >&2; fail "cpu: the greedy reply failed"; }
    stop_cleanly "$pid" "the CPU run" "$home/out.log"

    # Rounding differs between the devices, so the texts may part after a few tokens of a model
    # with random weights: the agreement is reported, not required.
    python3 "$here/checks/greedy.py" compare "$work/vulkan.json" "$work/cpu.json" "[smoke]" lavapipe

    # A device that cannot hold the model (its buffers capped at 1 KiB, as a card out of memory
    # would refuse them): the load is made again on the CPU and the reply still comes.
    home="$(fresh_home gpu-fails)"
    start_server "$home" "device failure" "${lavapipe[@]}" GGML_VK_FORCE_MAX_BUFFER_SIZE=1024 "$bin/quillon-server"
    pid=$last_pid url=$server_url
    stream_greedy "$url" "$work/fallback.json" 8 || { cat "$home/out.log" >&2; fail "device failure: no reply"; }
    grep -q '\[WARNING\] brightwick.llm.engine: Loading llm.gguf on GPU device llvmpipe.* failed' "$home/out.log" \
        || { cat "$home/out.log" >&2; fail "device failure: no warning about the failed load"; }
    grep -q 'llm.gguf runs on the CPU (the GPU device failed)' "$home/out.log" \
        || { cat "$home/out.log" >&2; fail "device failure: the model was not loaded on the CPU"; }
    [ "$(json_field "$(curl -fsS "$url/api/status")" 'd["device"]')" = CPU ] || fail "device failure: /api/status names a GPU"
    log "device failure: $(grep -o 'Loading llm.gguf on GPU device.*' "$home/out.log")"
    stop_cleanly "$pid" "the run with a failing device" "$home/out.log"

    # No Vulkan driver, and (in a mount namespace of its own, where the loader library is hidden) no
    # Vulkan loader: the back end is skipped with one INFO line and the model runs on the CPU.
    lib="$(ldd "$bin/../lib/quillon/libggml-vulkan.so" | sed -n 's/.*libvulkan\.so\.1 => \([^ ]*\).*/\1/p')"
    local cases=("no driver")
    if [ -n "$lib" ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then cases+=("no loader"); else log "no loader: skipped (no mount namespaces here)"; fi
    local what
    for what in "${cases[@]}"; do
        home="$(fresh_home "gpu-${what// /-}")"
        if [ "$what" = "no driver" ]; then
            start_server "$home" "$what" VK_ICD_FILENAMES="$work/none.json" "$bin/quillon-server"
        else
            # shellcheck disable=SC2016  # expanded by the inner shell
            start_server "$home" "$what" unshare -m sh -c 'mount --bind /dev/null "$0" && exec "$1"' "$lib" "$bin/quillon-server"
        fi
        pid=$last_pid url=$server_url
        stream_greedy "$url" "$work/none.json.out" 4 || { cat "$home/out.log" >&2; fail "$what: no reply"; }
        [ "$(grep -c 'brightwick.llm.engine: No GPU device: the Vulkan back end is not available' "$home/out.log")" = 1 ] \
            || { cat "$home/out.log" >&2; fail "$what: not one INFO line on the missing Vulkan back end"; }
        [ "$(json_field "$(curl -fsS "$url/api/status")" 'd["device"]')" = CPU ] || fail "$what: /api/status names a GPU"
        log "$what: $(grep -o 'No GPU device.*' "$home/out.log")"
        stop_cleanly "$pid" "the run with $what" "$home/out.log"
    done
}

# A model server on this machine for the first-start download.
mkdir -p "$work/model-server"
cp "$model" "$work/model-server/llm.gguf"
model_port="$(free_port)"
python3 -m http.server --bind 127.0.0.1 --directory "$work/model-server" "$model_port" >"$work/model-server.log" 2>&1 &
pids+=("$!")
model_url="http://127.0.0.1:$model_port/llm.gguf"
for _ in $(seq 1 40); do curl -fsS -o /dev/null "$model_url" 2>/dev/null && break; sleep 0.25; done

# ---------------------------------------------------------------------------------------------
# The Debian package
# ---------------------------------------------------------------------------------------------
log "package $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
contents="$(dpkg-deb -c "$deb")"
if grep -q '\.gguf$' <<<"$contents"; then fail "the package contains a model"; fi
# A package built against the portable llama.cpp carries its loadable back ends; one built against
# the development build's (QUILLON_PACKAGE_LLAMA=development) has llama.cpp inside the programs.
portable=0
grep -q '/usr/lib/quillon/libggml-cpu-x64\.so$' <<<"$contents" && portable=1
depends="$(dpkg-deb -f "$deb" Depends)"
recommends="$(dpkg-deb -f "$deb" Recommends)"
log "Depends: $depends"
log "Recommends: $recommends"
for want in libqt6widgets6 libsqlite3-0 ca-certificates; do
    grep -q "\b$want\b" <<<"$depends" || fail "Depends lacks $want"
done
recommended=(tesseract-ocr tesseract-ocr-eng)
[ "$portable" = 1 ] && recommended+=(libvulkan1 mesa-vulkan-drivers)
for want in "${recommended[@]}"; do
    grep -Eq "(^|, )$want( |,|$)" <<<"$recommends" || fail "Recommends lacks $want"
done
# The program runs without the Vulkan loader (on the CPU): it must not be a hard dependency.
if grep -Eq "(^|, )libvulkan1( |,|$)" <<<"$depends"; then fail "Depends names libvulkan1"; fi

if dpkg-query -W -f='${Status}' quillon 2>/dev/null | grep -q "install ok installed"; then
    log "a quillon package is installed already; it is replaced and removed at the end"
fi
log "installing $(basename "$deb")"
installed_by_us=1
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt-get install"; }

for f in /usr/bin/quillon /usr/bin/quillon-server /usr/share/quillon/quillon-install.marker \
    /usr/share/quillon/assets/icon.ico /usr/share/quillon/vendor/web/redoc/redoc.standalone.js \
    /usr/share/applications/quillon.desktop /usr/share/icons/hicolor/256x256/apps/quillon.png; do
    [ -e "$f" ] || fail "the package did not install $f"
done
[ -d /usr/share/quillon/assets/models ] || fail "the package did not create /usr/share/quillon/assets/models"
if [ "$portable" = 1 ]; then
    for f in /usr/lib/quillon/libggml-cpu-x64.so /usr/lib/quillon/libggml-vulkan.so; do
        [ -e "$f" ] || fail "the package did not install $f"
    done
    variants="$(find /usr/lib/quillon -name 'libggml-cpu-*.so' -printf '%f\n' | sed 's/libggml-cpu-\(.*\)\.so/\1/' | sort | tr '\n' ' ')"
    log "CPU back ends: $variants"
else
    log "llama.cpp is inside the programs (built against the development llama.cpp)"
fi
for f in /usr/bin/quillon /usr/bin/quillon-server /usr/lib/quillon/*.so*; do
    [ -e "$f" ] || continue
    if ldd "$f" | grep -q 'not found'; then ldd "$f" >&2; fail "$f has unresolved libraries"; fi
done
desktop-file-validate /usr/share/applications/quillon.desktop || fail "the installed desktop entry is not valid"
python3 - /usr/share/icons/hicolor/256x256/apps/quillon.png <<'PY' || fail "the installed icon is not a 256x256 PNG"
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
assert struct.unpack(">II", data[16:24]) == (256, 256)
PY

check_server /usr/bin /usr/share/quillon "package" download
if [ "$portable" = 1 ]; then
    check_gpu /usr/bin
else
    log "GPU checks skipped: this package has no GPU back end"
fi

# The desktop application, without a display: its main window starts the service inside the process,
# so the service answering shows the window was built.
home="$(fresh_home desktop)"
port="$(free_port)"
run_in "$home" QT_QPA_PLATFORM=offscreen PORT="$port" /usr/bin/quillon
desktop_pid=$last_pid
wait_for_health "$desktop_pid" "http://127.0.0.1:$port" "$home/out.log"
log "desktop: the main window's service answers on port $port"
sleep 2
alive "$desktop_pid" || { cat "$home/out.log" >&2; fail "the desktop application ended by itself"; }
stop_cleanly "$desktop_pid" "the desktop application" "$home/out.log"
if grep -rqs "Fatal error" "$home"; then grep -rs "Fatal error" "$home" >&2; fail "the desktop application logged a fatal error"; fi

log "removing the package"
as_root apt-get purge -y -qq quillon >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
installed_by_us=0
for f in /usr/bin/quillon /usr/bin/quillon-server /usr/share/quillon /usr/lib/quillon /usr/share/applications/quillon.desktop; do
    [ ! -e "$f" ] || fail "$f is still there after removing the package"
done

# ---------------------------------------------------------------------------------------------
# The archive, unpacked anywhere
# ---------------------------------------------------------------------------------------------
mkdir -p "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
top="$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)"
[ -x "$top/bin/quillon-server" ] || fail "the archive has no bin/quillon-server"
check_server "$top/bin" "$top/share/quillon" "archive"

log "all package checks passed"
