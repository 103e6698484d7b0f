#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled demo recordings on
# port 15100 until interrupted (Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF
exec "${ORVANE_BUILD_DIR:-$root/build}/app/orvane_gui_backend" "$root/demo/demo.cfg" "$@"
