#!/usr/bin/env bash
# Builds Quillon for 64-bit Windows on this Debian machine, cross-compiled with MinGW-w64, and makes
# its packages in BUILD_DIR (default: build-win):
#   quillon-<version>-windows-x64.zip     the portable program: unpack anywhere and run quillon.exe
#   quillon-<version>-setup-x64.exe       an installer for the current user (no administrator rights)
# Every library comes from a Debian source package (llama.cpp and cpp-httplib from the pinned npm
# bundle) and is built once into $(cache_root)/win64; later runs reuse it. QUILLON_WINDOWS_TESTS=OFF
# leaves the test programs out of the build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"
# shellcheck source=lib.sh
source "$here/lib.sh"
# shellcheck source=windows/deps.sh
source "$here/windows/deps.sh"
# shellcheck source=windows/package.sh
source "$here/windows/package.sh"

log() { printf '\033[1;34m[windows]\033[0m %s\n' "$*"; }

# The development set-up first: the build machine's Qt (moc, rcc, uic), cpp-httplib and the
# documentation assets the package ships.
"$here/setup.sh"

win_ensure_build_tools
win_ensure_debian_sources

export CCACHE_DIR="${CCACHE_DIR:-$(cache_root)/ccache}"
win_build_deps

build_dir="${BUILD_DIR:-$root/build-win}"
log "building Quillon in $build_dir"
win_build_quillon "$build_dir"
win_package "$build_dir"
