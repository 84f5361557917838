#!/usr/bin/env bash
# quillon-server and quillon: --help prints the usage and exits 0, --version prints the version and
# exits 0, an unknown argument prints the usage on standard error and exits 2. None of them starts
# anything: no log file appears, and the desktop needs no display.
#   programs_command_line_test.sh <version> <program>...
set -uo pipefail
version=$1
shift
work=$(mktemp -d /tmp/quillon-cmdline.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for program in "$@"; do
    name=$(basename "$program")
    # No display at all: a program that started its toolkit would abort here.
    run() {
        env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb XDG_DATA_HOME="$work/data" PORT=18765 \
            timeout 30 "$program" "$@" >"$work/out" 2>"$work/err"
    }

    run --help
    code=$?
    [[ $code == 0 ]] || fail "$name --help exited $code: $(cat "$work/err")"
    grep -q "^Usage: $name " "$work/out" || fail "$name --help: no usage line"
    grep -q "\.env" "$work/out" || fail "$name --help: the settings file is not named"
    grep -qF "$work/data/Quillon" "$work/out" || fail "$name --help: the data folder is not named"
    grep -qF "http://127.0.0.1:18765/docs" "$work/out" || fail "$name --help: the address is not named"
    [[ -s $work/err ]] && fail "$name --help wrote to standard error: $(cat "$work/err")"

    run --version
    code=$?
    [[ $code == 0 ]] || fail "$name --version exited $code"
    [[ $(cat "$work/out") == "$name $version" ]] || fail "$name --version printed '$(cat "$work/out")'"

    run --no-such-option
    code=$?
    [[ $code == 2 ]] || fail "$name --no-such-option exited $code"
    head -1 "$work/err" | grep -qF "$name: unknown argument: --no-such-option" || fail "$name: the refusal is not named"
    grep -q "^Usage: $name " "$work/err" || fail "$name --no-such-option: no usage on standard error"
    [[ -s $work/out ]] && fail "$name --no-such-option wrote to standard output"

    [[ -e $work/data/Quillon/logs/quillon.log ]] && fail "$name started (it wrote its log)"
    echo "$name: --help, --version and an unknown argument answered"
done

[[ $failures == 0 ]] || exit 1
echo PASS
