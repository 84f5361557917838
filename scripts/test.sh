#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite. Extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"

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
# How that run judges a timeout: one that comes back fails it, one that does not is only named.
BUILD_DIR="$root/build-fuzz" "$here/checks/fuzz_stalls.sh"
# The packages: made, installed on this machine, smoke-tested and removed again. Every run builds
# them against the development llama.cpp (the same install layout and package metadata, llama.cpp
# inside the programs); the release packages are built against the portable llama.cpp (a CPU back
# end for every processor level and the Vulkan back end), a release-only dependency that
# scripts/package.sh builds once into the cache: long on two cores, so a machine without it says so
# in one line and goes on.
BUILD_DIR="$root/build-pkg-dev" QUILLON_PACKAGE_LLAMA=development "$here/package_smoke.sh"
package_llama="$(QUILLON_LLAMA_FLAVOUR="$PACKAGE_LLAMA_FLAVOUR" llama_prefix)"
if [ -f "$package_llama/.complete" ]; then
    BUILD_DIR="$root/build-pkg" "$here/package_smoke.sh"
else
    echo "[package] Release package checks skipped: the portable llama.cpp the release packages are built against is not in $package_llama (bash scripts/package.sh builds it)"
fi
# The Windows build under Wine, when this machine has the Windows dependency cache that
# scripts/windows.sh builds (otherwise one line says it was skipped).
BUILD_DIR="$root/build-win" "$here/windows_check.sh"
