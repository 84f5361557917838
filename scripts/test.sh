#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite. Extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

"$here/setup.sh"
"$here/build.sh"
(
    cd "${BUILD_DIR:-$root/build}"
    # Generous per-test limits live in the tests themselves; two jobs match the CI machine.
    ctest --output-on-failure -j "$(nproc)" "$@"
)
# The non-GUI suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD_DIR="$root/build-asan" "$here/sanitize.sh"
# Every fuzz target for a bounded time (QUILLON_FUZZ_SECONDS each).
BUILD_DIR="$root/build-fuzz" QUILLON_FUZZ_SECONDS="${QUILLON_FUZZ_SECONDS:-60}" "$here/fuzz.sh"
# The packaged build: made, installed on this machine, smoke-tested and removed again.
BUILD_DIR="$root/build-pkg" "$here/package_smoke.sh"
