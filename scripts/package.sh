#!/usr/bin/env bash
# Builds Quillon's packages, a Debian package and a .tar.gz, into BUILD_DIR (default: build-pkg).
# They are built against a portable llama.cpp whose CPU back end exists once per x86-64
# instruction-set level, the best one for the processor chosen when the program starts, so the
# packages run on any x86-64 computer. That llama.cpp is built once into its own cache entry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"
# shellcheck source=lib.sh
source "$here/lib.sh"

log() { printf '\033[1;34m[package]\033[0m %s\n' "$*"; }

# Everything the development build needs, the documentation assets the package ships among them.
"$here/setup.sh"
# dpkg-shlibdeps (dpkg-dev) and file work out the package's library dependencies for CPack;
# desktop-file-validate checks the desktop entry.
ensure_debian_packages dpkg-dev file desktop-file-utils

# QUILLON_PACKAGE_LLAMA=development builds the same packages against the development build's
# llama.cpp instead (static, compiled for this processor, no GPU back end): the packages of every
# test run, which checks the install layout, the package metadata and the installed programs without
# the long portable build. Those packages are for this machine only.
if [ "${QUILLON_PACKAGE_LLAMA:-portable}" = development ]; then
    log "building against the development llama.cpp at $(llama_prefix): for this machine only, no GPU back end"
else
    # Shared libraries, so the CPU back ends can be loaded at run time (GGML_BACKEND_DL), one for each
    # processor level ggml knows (GGML_CPU_ALL_VARIANTS); each library finds its siblings beside it.
    # The shared helper library keeps the HTTP library compiled into it to itself: exported, its
    # functions would take the place of those of the cpp-httplib compiled into the service.
    # The Vulkan back end is one more such module (libggml-vulkan.so): it needs the Vulkan loader at run
    # time and is skipped when the loader or a device is missing. Its shaders are compiled at build time
    # (glslc). The flavour names it so that a cache entry built without it is never taken for it.
    # glslc, the SPIR-V headers and the Vulkan headers and loader library build the Vulkan back end.
    ensure_debian_packages glslc spirv-headers libvulkan-dev
    export QUILLON_LLAMA_FLAVOUR="$PACKAGE_LLAMA_FLAVOUR"
    # Debian 12's Vulkan headers (1.3.239) predate an extension the pinned ggml names when it sets up
    # the validation layer, which only its validating builds use; the patch leaves that part out there.
    export QUILLON_LLAMA_PATCH_DIR="$here/patches/$PACKAGE_LLAMA_FLAVOUR"
    # shellcheck disable=SC2016  # $ORIGIN is for the dynamic loader, not for the shell
    ensure_llama -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF \
        -DGGML_VULKAN=ON \
        -DCMAKE_INSTALL_RPATH='$ORIGIN' -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
        -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--exclude-libs,libcpp-httplib.a
    prefix="$(llama_prefix)"
    if ! compgen -G "$prefix/lib/libggml-cpu-x64.so" >/dev/null; then
        echo "[package] $prefix is not a portable llama.cpp build (no loadable CPU back ends); remove it and run again" >&2
        exit 1
    fi
    if [ ! -f "$prefix/lib/libggml-vulkan.so" ]; then
        echo "[package] $prefix has no Vulkan back end (libggml-vulkan.so); remove it and run again" >&2
        exit 1
    fi
    if nm -D --defined-only "$prefix"/lib/libllama-common.so.* | grep ' _ZN7httplib' >/dev/null; then
        echo "[package] $prefix/lib/libllama-common.so exports cpp-httplib's functions; remove $prefix and run again" >&2
        exit 1
    fi
fi

build_dir="${BUILD_DIR:-$root/build-pkg}"
log "building Quillon in $build_dir"
BUILD_DIR="$build_dir" "$here/build.sh" -- -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF
desktop-file-validate "$root/packaging/quillon.desktop"

log "making the packages"
rm -f "$build_dir"/quillon_*.deb "$build_dir"/quillon-*.tar.gz
(cd "$build_dir" && cpack -G "DEB;TGZ" >cpack.log 2>&1) || { cat "$build_dir/cpack.log"; exit 1; }
for package in "$build_dir"/quillon_*.deb "$build_dir"/quillon-*.tar.gz; do
    log "$(basename "$package"): $(stat -c %s "$package") bytes"
done
