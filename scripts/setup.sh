#!/usr/bin/env bash
# Installs everything Quillon needs on a Debian 12 machine (run as root) and builds the pinned
# llama.cpp into a cache directory outside the source tree. Safe to run again: every step checks
# whether its work is already done.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"

# shellcheck source=lib.sh
source "$here/lib.sh"

log() { printf '\033[1;34m[setup]\033[0m %s\n' "$*"; }

# ---------------------------------------------------------------------------------------------
# Debian packages
# ---------------------------------------------------------------------------------------------
PACKAGES=(
    build-essential cmake ninja-build ccache git pkg-config ca-certificates curl xz-utils
    python3
    qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
    libmupdf-dev mupdf-tools libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libharfbuzz-dev libtiff-dev libwebp-dev
    tesseract-ocr tesseract-ocr-eng
    libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
    libutf8proc-dev libgtest-dev libgmock-dev
    fonts-dejavu-core fonts-noto-color-emoji fonts-open-sans fonts-inconsolata fonts-noto-cjk xvfb xauth xdotool imagemagick faketime
    python3-sklearn python3-numpy
    chromium wrk
    clang libclang-rt-dev
)

# Node.js may come from elsewhere with its own npm; only ask Debian for it when it is absent.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
ensure_debian_packages "${PACKAGES[@]}"

# ---------------------------------------------------------------------------------------------
# llama.cpp, built once per pinned version into the cache: static libraries tuned to this machine's
# processor (QUILLON_LLAMA_NATIVE=OFF for generic code). The package build makes its own portable
# flavour (scripts/package.sh).
# ---------------------------------------------------------------------------------------------
ensure_llama -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE="${QUILLON_LLAMA_NATIVE:-ON}"
# The vocabularies and chat templates the tests make tiny models of each family from.
ensure_llama_test_assets
# cpp-httplib in the version that pinned tree ships, compiled into Quillon.
ensure_httplib

# ---------------------------------------------------------------------------------------------
# Documentation page assets, taken from their npm packages (npm checks their integrity) into the
# resource root's vendor/web, where the service serves them from.
# ---------------------------------------------------------------------------------------------
web="$root/vendor/web"
web_stamp="$web/.versions"
web_want="swagger-ui-dist@$SWAGGER_UI_VERSION redoc@$REDOC_VERSION"
if [ "$(cat "$web_stamp" 2>/dev/null)" = "$web_want" ]; then
    log "documentation assets present"
else
    log "fetching documentation assets: $web_want"
    pack="$(mktemp -d)"
    (cd "$pack" && npm pack --silent "swagger-ui-dist@$SWAGGER_UI_VERSION" "redoc@$REDOC_VERSION" >/dev/null)
    rm -rf "$web" && mkdir -p "$web/swagger-ui-dist" "$web/redoc"
    tar -xzf "$pack/swagger-ui-dist-$SWAGGER_UI_VERSION.tgz" -C "$pack" package/swagger-ui-bundle.js package/swagger-ui.css package/LICENSE
    cp "$pack/package/swagger-ui-bundle.js" "$pack/package/swagger-ui.css" "$pack/package/LICENSE" "$web/swagger-ui-dist/"
    rm -rf "$pack/package"
    tar -xzf "$pack/redoc-$REDOC_VERSION.tgz" -C "$pack" package/bundles/redoc.standalone.js package/LICENSE
    cp "$pack/package/bundles/redoc.standalone.js" "$pack/package/LICENSE" "$web/redoc/"
    rm -rf "$pack"
    echo "$web_want" >"$web_stamp"
fi

# ---------------------------------------------------------------------------------------------
# The official OpenAI JavaScript client, LangChain.js and the AI SDK, for the compatibility tests
# only (pinned in the lock file).
# ---------------------------------------------------------------------------------------------
client_dir="$root/tests/openai_client"
client_want="$(sha256sum "$client_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$client_dir/node_modules/.quillon-lock" 2>/dev/null)" = "$client_want" ]; then
    log "OpenAI client test packages present"
else
    log "installing the OpenAI client test packages"
    (cd "$client_dir" && npm ci --no-audit --no-fund --silent)
    echo "$client_want" >"$client_dir/node_modules/.quillon-lock"
fi
