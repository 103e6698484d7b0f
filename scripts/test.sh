#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# ORVANE_SANITIZE=ON builds under AddressSanitizer and UBSan; ORVANE_WERROR=ON
# makes warnings errors (CI sets both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
# Chromium is for the viewer's browser test only, and ffmpeg (GPL in Debian)
# is the independent decoder the H.264 tests check the encoder with: the
# program itself never links it.
bash "$root/scripts/setup.sh" chromium ffmpeg
ORVANE_BUILD_DIR=$build bash "$root/scripts/build.sh" -DORVANE_BUILD_TESTS=ON \
  -DORVANE_SANITIZE="${ORVANE_SANITIZE:-OFF}" -DORVANE_WERROR="${ORVANE_WERROR:-OFF}"
cd "$build"
ctest --output-on-failure --parallel 2 --timeout 300
