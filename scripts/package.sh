#!/usr/bin/env bash
# Builds the Debian package of the server into build-package/:
#   bash scripts/package.sh                 orvane-gui-backend_<version>_amd64.deb (the host's architecture)
#   bash scripts/package.sh --arch arm64    the same for the vehicle's AArch64 computer (cross-built)
#   bash scripts/package.sh --check         builds the host's package, then checks it: lintian, its
#                                           contents, the unit, and a real install, service start,
#                                           upgrade, removal and purge in a minimal Debian 12 root
# The version is the project's version, the number of commits and the commit:
# 0.9.0+412.gabc1234, so every later commit of main makes a later package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-package
arch=$(dpkg --print-architecture)
check=0
while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs amd64 or arm64}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --check) check=1; shift ;;
    *) echo "package: unknown argument $1 (--arch amd64|arm64, --check)" >&2; exit 2 ;;
  esac
done
native=$(dpkg --print-architecture)
if [ "$arch" != "$native" ] && [ "$arch" != arm64 ]; then
  echo "package: can build for $native or arm64, not $arch" >&2
  exit 2
fi

extra=(lintian)
((check)) && extra+=(debootstrap)
bash "$root/scripts/setup.sh" "${extra[@]}"

project_version=$(sed -n 's/^project(orvane_gui_backend VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
commits=$(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 0)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
version="$project_version+$commits.g$commit"
mkdir -p "$out"
build=$out/build-$arch

# A native package (no Debian revision) keeps its history as changelog.gz.
write_changelog() {
  mkdir -p "$build/packaging"
  {
    echo "orvane-gui-backend ($version) unstable; urgency=medium"
    echo
    echo "  * Built from commit $commit."
    echo
    echo " -- Orvane GUI backend developers <gui-backend@orvane-vehicles.org>  $(git -C "$root" log -1 --format=%aD 2>/dev/null || date -R)"
  } | gzip -9n >"$build/packaging/changelog.gz"
}

# The arm64 package's Depends: dpkg-shlibdeps against the arm64 libraries that
# dpkg knows; Boost.Log's cannot be installed beside the host's, so its
# package is named here (its version is the one unpacked for the build).
arm64_depends() {
  local deps=$build/deps work
  work=$(mktemp -d)
  mkdir -p "$work/debian"
  printf 'Source: orvane-gui-backend\n\nPackage: orvane-gui-backend\nArchitecture: arm64\n' >"$work/debian/control"
  local log_version
  log_version=$(apt-cache policy libboost-log1.81.0:arm64 | awk '/Candidate:/ {print $2}')
  (cd "$work" && DEB_HOST_ARCH=arm64 DEB_HOST_MULTIARCH=aarch64-linux-gnu dpkg-shlibdeps -O --ignore-missing-info \
    -l"$deps/usr/lib/aarch64-linux-gnu" \
    "$build/app/orvane_gui_backend" "$build/probe/orvane_probe" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p' | sed "s/\$/, libboost-log1.81.0 (>= ${log_version%%-*})/"
  rm -rf "$work"
}

if [ "$arch" = "$native" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF \
    -DORVANE_PACKAGE_VERSION="$version" -DORVANE_PACKAGE_DEPENDS= >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target orvane_gui_backend orvane_probe manual_pages
else
  ORVANE_AARCH64_BUILD_DIR=$build bash "$root/scripts/aarch64.sh" -DORVANE_BUILD_BENCH=OFF \
    -DORVANE_PACKAGE_VERSION="$version"
  depends=$(arm64_depends)
  [ -n "$depends" ] || { echo "package: the arm64 dependencies could not be computed" >&2; exit 1; }
  cmake "$build" -DORVANE_PACKAGE_DEPENDS="$depends" >/dev/null
fi
write_changelog
(cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null)
deb=$out/orvane-gui-backend_${version}_$arch.deb
rm -f "$out"/orvane-gui-backend_*_"$arch".deb
mv "$build/cpack/orvane-gui-backend_${version}_$arch.deb" "$deb"
echo "package: $deb"
dpkg-deb --field "$deb" Depends
if [ "$arch" != "$native" ]; then
  # Every dependency must exist for the package's architecture.
  for p in $(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g'); do
    policy=$(apt-cache policy "$p:$arch" "$p" 2>/dev/null)
    grep -q 'Candidate: [^(]' <<<"$policy" || { echo "package: the dependency $p does not resolve for $arch" >&2; exit 1; }
  done
  echo "package: every dependency resolves for $arch"
fi

if ((check)); then
  exec bash "$root/scripts/package_check.sh" "$deb" "$build"
fi
