#!/usr/bin/env bash
# The offline API documentation pages, rendered by a real browser: starts quillon-server on a free
# loopback port with a fresh data directory, loads /docs and /redoc in headless Chromium with every
# non-loopback host unreachable, and checks that the rendered pages list the service's endpoints.
#   docs_pages_test.sh <quillon-server> <tiny model> <screenshot dir>
set -euo pipefail
server="$1"; model="$2"; shots="$3"
source "$(dirname "${BASH_SOURCE[0]}")/../testing/start_server.sh"
mkdir -p "$shots"
start_server "$server" "$model"

browser="$(command -v chromium || command -v chromium-browser)"
render() {  # render <path> <out.html> <screenshot.png>
    local flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
                 --disable-background-networking --disable-component-update --disable-sync
                 --user-data-dir="$work/profile" --virtual-time-budget=15000
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" --window-size=1280,2000)
    "$browser" "${flags[@]}" --dump-dom "http://127.0.0.1:$port$1" >"$2" 2>"$work/chromium.err"
    "$browser" "${flags[@]}" --screenshot="$3" "http://127.0.0.1:$port$1" >/dev/null 2>>"$work/chromium.err" || true
}

status=0
expect() {  # expect <file> <text> <what>
    if grep -q -- "$2" "$1"; then echo "ok: $3"; else echo "FAILED: $3 (no '$2')"; status=1; fi
}

render /docs "$work/docs.html" "$shots/docs-swagger.png"
expect "$work/docs.html" 'Quillon API' "Swagger UI shows the title"
for path in /api/health /api/generate /api/model/unload; do
    expect "$work/docs.html" "$path" "Swagger UI lists $path"
done
expect "$work/docs.html" 'opblock' "Swagger UI rendered its operation blocks"

render /redoc "$work/redoc.html" "$shots/docs-redoc.png"
expect "$work/redoc.html" 'Quillon API' "ReDoc shows the title"
for path in /api/health /api/generate /api/model/unload; do
    expect "$work/redoc.html" "$path" "ReDoc lists $path"
done

[ $status -eq 0 ] || { echo "--- server log"; cat "$work/server.log"; }
exit $status
