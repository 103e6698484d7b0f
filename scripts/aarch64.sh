#!/usr/bin/env bash
# Builds the server for the vehicle's AArch64 computer with Debian's cross
# toolchain into build-aarch64/ (or $ORVANE_AARCH64_BUILD_DIR), installing
# what is missing first. With --test it also runs every test under qemu-user.
# ORVANE_WERROR=ON makes warnings errors. Other arguments go to CMake's
# configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_AARCH64_BUILD_DIR:-$root/build-aarch64}
run_tests=OFF
args=()
for a in "$@"; do
  if [ "$a" = --test ]; then run_tests=ON; else args+=("$a"); fi
done

# The host's packages, the cross toolchain and the arm64 libraries (all but
# Boost.Log: see below; its CMake package needs the arm64 filesystem and
# regex packages, which do install beside the host's).
bash "$root/scripts/setup.sh" \
  g++-aarch64-linux-gnu qemu-user file \
  libboost1.81-dev:arm64 libboost-program-options1.81-dev:arm64 \
  libboost-thread1.81-dev:arm64 libboost-system1.81-dev:arm64 \
  libboost-filesystem1.81-dev:arm64 libboost-regex1.81-dev:arm64 \
  libflatbuffers-dev:arm64 libwebm-dev:arm64 libvpx-dev:arm64 \
  libopencv-core-dev:arm64 libopencv-imgproc-dev:arm64 libpcap-dev:arm64 \
  libgtest-dev:arm64 libgmock-dev:arm64 libsystemd-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64 \
  libturbojpeg0-dev:arm64 libprotobuf-dev:arm64 libopenh264-dev:arm64 libssl-dev:arm64

# Boost.Log's packages cannot be installed for two architectures at once, and
# the native build needs the host's. The arm64 ones are unpacked into the
# build folder instead; the binaries find them through their build RPATH.
deps=$build/deps
log_packages=(libboost-log1.81-dev:arm64 libboost-log1.81.0:arm64)
version=$(apt-cache policy libboost-log1.81.0:arm64 | awk '/Candidate:/ {print $2}')
if [ ! -f "$deps/.unpacked-$version" ]; then
  rm -rf "$deps" && mkdir -p "$deps/debs"
  (cd "$deps/debs" && apt-get download -q -o APT::Sandbox::User=root "${log_packages[@]}")
  for deb in "$deps"/debs/*.deb; do dpkg-deb -x "$deb" "$deps"; done
  rm -rf "$deps/debs"
  # Its CMake package names an include folder (the headers come with the main
  # Boost package) and includes one of that package's files.
  mkdir -p "$deps/usr/include"
  cp /usr/lib/aarch64-linux-gnu/cmake/BoostDetectToolset-1.81.0.cmake "$deps/usr/lib/aarch64-linux-gnu/cmake/"
  touch "$deps/.unpacked-$version"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCMAKE_PREFIX_PATH="$deps/usr" \
  -DORVANE_BUILD_TESTS="$run_tests" -DORVANE_WERROR="${ORVANE_WERROR:-OFF}" "${args[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
file "$build/app/orvane_gui_backend" | grep -q 'ARM aarch64' || {
  echo "aarch64: the server binary is not an AArch64 executable" >&2
  exit 1
}
if [ "$run_tests" = ON ]; then
  cd "$build"
  ctest --output-on-failure --parallel 2 --timeout 600
fi
