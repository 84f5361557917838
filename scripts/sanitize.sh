#!/usr/bin/env bash
# Builds everything except the desktop client with AddressSanitizer and UBSan (LeakSanitizer
# included) into build-asan and runs every test but the GUI ones. Run scripts/setup.sh first.
#   BUILD_DIR        (default: build-asan)
#   QUILLON_SANITIZE (default: address,undefined; "thread" runs the service, model-manager and
#                     retrieval-index tests under ThreadSanitizer instead, into build-tsan)
# Extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

sanitize="${QUILLON_SANITIZE:-address,undefined}"
case "$sanitize" in
    *thread*) default_dir="$root/build-tsan" ;;
    *) default_dir="$root/build-asan" ;;
esac
build_dir="${BUILD_DIR:-$default_dir}"
supp="$root/tests/sanitizers"

# A finding ends the program with a report and a failing exit status. The options hold for the
# build too: test discovery runs every test program once.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# AddressSanitizer, LeakSanitizer and UBSan need no suppression; ThreadSanitizer needs one for
# llama.cpp's own worker threads (see the file).
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

BUILD_DIR="$build_dir" "$here/build.sh" -- -DQUILLON_SANITIZE="$sanitize" \
    -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF -DQUILLON_FUZZ=OFF

cd "$build_dir"
case "$sanitize" in
    *thread*)
        # Threads meet in the service, the model manager and the retrieval index; both groups run
        # even when the first fails.
        status=0
        ctest --output-on-failure -j "$(nproc)" -L service "$@" || status=1
        ctest --output-on-failure -j "$(nproc)" -R '^(Manager|GenerationLock|RAGIndex)\.' "$@" || status=1
        exit "$status"
        ;;
    *)
        ctest --output-on-failure -j "$(nproc)" -LE "gui|grammar" "$@"
        ;;
esac
