#!/usr/bin/env bash
# Checks how scripts/fuzz.sh judges a timeout and an out-of-memory report, with a target made for
# it (tests/fuzz/checks/stall_fuzz.cpp) and a one-input seed corpus for each case: an input that is
# slow every time fails the run; one that stalled once (or ran out of memory once) and is quick when
# run alone again passes it, named in the log; a crash fails it even when it does not come back.
#   scripts/checks/fuzz_stalls.sh     (BUILD_DIR: the fuzz build, default build-fuzz)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-fuzz}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each case: its seed, whether the run passes, and a line its output must hold.
cases=(
    "slow|fail|\[fuzz\] stall_check: .*timeout-.* does it again when run alone"
    "stall|pass|\[fuzz\] stall: stall_check: timeout-.* did not do it again when run alone, twice"
    "hog|pass|\[fuzz\] stall: stall_check: oom-.* did not do it again when run alone, twice"
    "crash|fail|\[fuzz\] stall_check FAILED"
)
failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r seed want line <<<"$entry"
    rm -rf "$work/seeds" "$build_dir/corpus/stall_check" "$build_dir/artifacts/stall_check"
    mkdir -p "$work/seeds/stall_check"
    printf '%s' "$seed" >"$work/seeds/stall_check/seed"
    # The marker makes the "stall", "crash" and "hog" seeds misbehave the first time only.
    touch "$work/marker"
    status=0
    BUILD_DIR="$build_dir" QUILLON_FUZZ_TARGETS=stall_check QUILLON_FUZZ_SECONDS=6 QUILLON_FUZZ_TIMEOUT=4 \
        QUILLON_FUZZ_SEEDS="$work/seeds" QUILLON_STALL_MARKER="$work/marker" \
        "$root/scripts/fuzz.sh" >"$work/out.log" 2>&1 || status=$?
    got=pass
    [ "$status" -eq 0 ] || got=fail
    if [ "$got" = "$want" ] && grep -qE "$line" "$work/out.log" "$build_dir/fuzz-stall_check.log"; then
        echo "[check] $seed: the run went $got, as it should"
    else
        echo "[check] $seed: the run went $got (wanted $want, with a line matching: $line); its output:"
        tail -40 "$work/out.log"
        failures=$((failures + 1))
    fi
done
rm -rf "$build_dir/corpus/stall_check" "$build_dir/artifacts/stall_check" "$build_dir"/fuzz-stall_check.*
[ "$failures" -eq 0 ] || { echo "[check] $failures case(s) of the fuzz run's judgement went wrong"; exit 1; }
echo "[check] the fuzz run fails on what comes back and on every crash, and names the stalls it forgives"
