# Sourced by the script tests: starts quillon-server over a fresh data directory holding the tiny
# model, on a free loopback port, and waits until it serves. Extra settings come from the caller's
# environment.
#   start_server <quillon-server> <tiny model>
# Sets: work (a temporary directory, removed on exit), pid, port.
work="$(mktemp -d)"
pid=""
port=""
cleanup_server() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup_server EXIT

start_server() {
    mkdir -p "$work/data/Quillon/models"
    cp "$2" "$work/data/Quillon/models/llm.gguf"
    XDG_DATA_HOME="$work/data" PORT=0 HOST=127.0.0.1 "$1" >"$work/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        port="$(sed -n 's|.*Serving on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server.log" | head -1)"
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "server did not start"; cat "$work/server.log"; exit 1
}
