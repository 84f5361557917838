#!/usr/bin/env bash
# Sets everything up, builds, and starts Quillon.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
source "$here/versions.sh"

"$here/setup.sh"
"$here/build.sh"
build_dir="${BUILD_DIR:-$root/build}"

# Without any model Quillon would offer to download one; with no network to reach, a first run from
# the source tree gets the tiny demo model instead. A model that is already in place is never touched.
data_home="${XDG_DATA_HOME:-}"
[ -n "$data_home" ] || data_home="$HOME/.local/share"   # an empty XDG_DATA_HOME counts as unset
data_model="$data_home/Quillon/models/llm.gguf"
installed_model="$root/assets/models/llm.gguf"
if [ ! -e "$data_model" ] && [ ! -e "$installed_model" ]; then
    mkdir -p "$(dirname "$installed_model")"
    "$build_dir/tools/make_tiny_model" --vocab "$(llama_prefix)/share/llama-vocab/ggml-vocab-phi-3.gguf" \
        --out "$installed_model" >/dev/null
    cat <<MSG
[run] ------------------------------------------------------------------------------------------
[run] No model was found, so a DEMO model was generated: $installed_model
[run] It has RANDOM WEIGHTS: it runs through llama.cpp like a real model, but its replies are noise.
[run] To chat for real, put a GGUF chat model at $data_model
[run] (or replace $installed_model before the first start) and start Quillon again.
[run] ------------------------------------------------------------------------------------------
MSG
fi

program="$build_dir/src/app/quillon"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "[run] no display found: starting $program in a virtual display (xvfb-run)"
    exec xvfb-run -a "$program"
fi
echo "[run] starting $program"
exec "$program"
