#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UBSan) into build-fuzz and runs
# each for a bounded time, starting from its seed corpus in tests/fuzz/<target>/. Run
# scripts/setup.sh first.
#   QUILLON_FUZZ_SECONDS  time per target (default: 60)
#   QUILLON_FUZZ_TARGETS  space-separated targets to run (default: all)
#   QUILLON_FUZZ_JOBS     targets run at once (default: one per processor)
#   BUILD_DIR             (default: build-fuzz)
# New inputs go to BUILD_DIR/corpus/<target>; an input that breaks a target is kept in
# BUILD_DIR/artifacts/<target>/ and the script fails, naming it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
source "$here/versions.sh"

build_dir="${BUILD_DIR:-$root/build-fuzz}"
seconds="${QUILLON_FUZZ_SECONDS:-60}"
all_targets="body_check upload filename chunk_text office images chat_render env_file session_file event_json json_schema gguf_header chat_template"
targets="${QUILLON_FUZZ_TARGETS:-$all_targets}"

export CCACHE_DIR="${CCACHE_DIR:-$(cache_root)/ccache}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DQUILLON_LLAMA_PREFIX="$(llama_prefix)" \
    -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=address,undefined \
    -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target $(printf 'fuzz_%s ' $targets)

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One target per processor at a time; each reports when all have ended, in the order given.
run_target() {
    local target="$1" corpus="$build_dir/corpus/$1" artifacts="$build_dir/artifacts/$1" status=0
    mkdir -p "$corpus" "$artifacts"
    # One input may take at most 10 s (a walk that never ends is a finding, not a slow input).
    "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$root/tests/fuzz/$target" \
        >"$build_dir/fuzz-$target.log" 2>&1 || status=$?
    echo "$status" >"$build_dir/fuzz-$target.status"
}
parallel="${QUILLON_FUZZ_JOBS:-$(nproc)}"
running=0
for target in $targets; do
    rm -f "$build_dir/fuzz-$target.status"
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "[fuzz] $target for ${seconds}s"
    run_target "$target" &
    running=$((running + 1))
done
wait

failed=()
for target in $targets; do
    if [ "$(cat "$build_dir/fuzz-$target.status" 2>/dev/null)" != 0 ]; then
        failed+=("$target")
        tail -60 "$build_dir/fuzz-$target.log"
        echo "[fuzz] $target FAILED; the input is in $build_dir/artifacts/$target/"
    else
        grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build_dir/fuzz-$target.log" | sed "s/^/[fuzz] $target /"
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "[fuzz] failed: ${failed[*]}"
    exit 1
fi
echo "[fuzz] all targets ran ${seconds}s without a finding"
