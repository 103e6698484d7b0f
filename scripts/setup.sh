#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need, and
# any more named as arguments (name or name:arch; a foreign architecture is
# enabled for dpkg first). Safe to run again: when everything is present it
# only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config ca-certificates
  libboost1.81-dev libboost-log1.81-dev libboost-program-options1.81-dev
  libboost-thread1.81-dev libboost-system1.81-dev
  libflatbuffers-dev flatbuffers-compiler
  libwebm-dev libvpx-dev libopencv-core-dev libopencv-imgproc-dev
  libpcap-dev libfccp-dev libsystemd-dev libzstd-dev zlib1g-dev libturbojpeg0-dev
  libopenh264-dev libssl-dev openssl
  libgtest-dev libgmock-dev libprotobuf-dev protobuf-compiler
  python3 python3-websockets iproute2 ccache vpx-tools esbuild help2man
  "$@"
)

# A package counts for its own architecture only: the AArch64 build installs
# the same libraries as :arm64 packages.
native=$(dpkg --print-architecture)
missing=()
foreign=()
for p in "${packages[@]}"; do
  name=${p%%:*}
  arch=$native
  if [[ $p == *:* ]]; then arch=${p#*:}; fi
  [ "$arch" = "$native" ] || foreign+=("$arch")
  if ! dpkg-query -W -f='${db:Status-Abbrev} ${Architecture}\n' "$name" 2>/dev/null | grep -qE "^ii +($arch|all)\$"; then
    missing+=("$name:$arch")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser viewer's build needs Node.js and npm (Debian's, unless a Node.js
# with npm is already installed) and its npm packages, exactly as the
# lockfile pins them; so do the Foxglove schemas, and the Foxglove tests'
# client and reader (foxglove/).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: Node.js and npm are missing and installing them needs root" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi
root=$(cd "$(dirname "$0")/.." && pwd)
for folder in "$root/viewer" "$root/foxglove"; do
  if [ ! -f "$folder/node_modules/.package-lock.json" ] ||
     [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error
  fi
done
