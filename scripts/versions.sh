# Pinned versions and cache locations shared by the set-up, build and CI scripts.
LLAMA_NPM_PACKAGE=node-llama-cpp
LLAMA_NPM_VERSION=3.21.1

cache_root() { printf '%s' "${QUILLON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon}"; }
httplib_prefix() { printf '%s/cpp-httplib-%s' "$(cache_root)" "$LLAMA_NPM_VERSION"; }
# The patches every build of llama.cpp gets (scripts/patches/common), named by their content, so a
# change to them makes a cache entry of its own and llama.cpp is built again.
llama_patch_dir() { printf '%s/patches/common' "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"; }
llama_patches_key() { cat "$(llama_patch_dir)"/*.patch 2>/dev/null | sha256sum | cut -c1-8; }
llama_prefix() { printf '%s/llama.cpp-%s-%s-%s' "$(cache_root)" "$LLAMA_NPM_VERSION" "${QUILLON_LLAMA_FLAVOUR:-native}" "$(llama_patches_key)"; }
# The llama.cpp flavour the packages are built against (scripts/package.sh).
PACKAGE_LLAMA_FLAVOUR=portable-vulkan

# The API documentation pages' scripts, served by the service itself (nothing loads from the internet).
SWAGGER_UI_VERSION=5.36.0
REDOC_VERSION=3.0.1
