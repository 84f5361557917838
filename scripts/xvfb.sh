# shellcheck shell=bash
# A virtual X display for the scripts that drive a window. Source it.

# start_xvfb <work folder>: starts Xvfb (1280x800, 24 bits) on a display number it picks itself and
# returns once clients can connect to it; sets DISPLAY (exported) and XVFB_PID. Xvfb takes the
# first free number and writes it when it is ready, so a number in use elsewhere (a lock file or an
# abstract socket that a test of /tmp does not see) or a slow start on a busy machine cannot leave
# the caller with a display that is not there. Returns 1, with Xvfb's own output on stderr, when it
# did not start within a minute.
start_xvfb() {
    local work="$1" number="" deadline=$((SECONDS + 60))
    : >"$work/xvfb.display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
    XVFB_PID=$!
    # The number arrives as one line: wait for its line break, not just the first digit.
    until [[ $(wc -l <"$work/xvfb.display") -ge 1 ]]; do
        if ! kill -0 "$XVFB_PID" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "Xvfb did not start; its output:" >&2
            cat "$work/xvfb.log" >&2
            return 1
        fi
        sleep 0.1
    done
    read -r number <"$work/xvfb.display"
    export DISPLAY=":$number"
}
