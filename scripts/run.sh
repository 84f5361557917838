#!/usr/bin/env bash
# Sets everything up, builds, and starts Quillon.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

"$here/setup.sh"
"$here/build.sh"
build_dir="${BUILD_DIR:-$root/build}"

for program in "$build_dir/src/app/quillon" "$build_dir/src/app/quillon-server"; do
    if [ -x "$program" ]; then
        echo "[run] starting $program"
        exec "$program"
    fi
done
echo "[run] Everything is built (libraries, tests, the tiny model generator in $build_dir/tools)."
echo "[run] The desktop application and the headless service are not part of this build yet;"
echo "[run] once they are, this command starts the desktop application."
