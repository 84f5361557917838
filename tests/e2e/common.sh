# shellcheck shell=bash
# What the desktop end-to-end checks share: a work folder removed at exit with the application and
# the virtual display stopped, a failure that shows the application's log, and waiting for a
# condition. Source it after scripts/xvfb.sh; `e2e_begin <name>` sets WORK.

e2e_begin() {
    WORK=$(mktemp -d "/tmp/quillon-$1.XXXXXX")
    APP_PID=""
    XVFB_PID=""
    trap e2e_cleanup EXIT
}

e2e_cleanup() {
    [[ -n "$APP_PID" ]] && kill "$APP_PID" 2>/dev/null || true
    [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}

# fail <sentence>: the sentence and the end of the application's log (KEEP_ON_FAIL=<dir>: the work
# folder is copied there first).
fail() {
    echo "FAIL: $*" >&2
    [[ -n "${KEEP_ON_FAIL:-}" ]] && cp -r "$WORK" "$KEEP_ON_FAIL"
    [[ -f "$WORK/app.log" ]] && { echo "--- application log ---" >&2; tail -30 "$WORK/app.log" >&2; }
    exit 1
}

# wait_for <shell condition> <seconds>: true once the condition holds, false after the time.
wait_for() {
    local deadline=$((SECONDS + $2))
    until eval "$1"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}
