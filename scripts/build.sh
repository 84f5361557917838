#!/usr/bin/env bash
# Configures and builds Quillon against the cached llama.cpp install. Run scripts/setup.sh first.
#   BUILD_DIR (default: build), BUILD_TYPE (default: RelWithDebInfo), extra CMake arguments after --.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
source "$here/versions.sh"

build_dir="${BUILD_DIR:-$root/build}"
export CCACHE_DIR="${CCACHE_DIR:-$(cache_root)/ccache}"
# Clones in different folders (CI takes a fresh one each time) share cache entries.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
[ "${1:-}" = "--" ] && shift

# Configuring every time is cheap and picks up modules added since the last build.
cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DQUILLON_LLAMA_PREFIX="$(llama_prefix)" -DQUILLON_HTTPLIB_DIR="$(httplib_prefix)" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
