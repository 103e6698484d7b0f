#!/usr/bin/env bash
# Checks a built package (scripts/package.sh --check runs it):
#   bash scripts/package_check.sh PACKAGE.deb BUILD_DIR
# 1. lintian reports no error and no warning; the package holds what it should, with its
#    conffile, maintainer scripts and Depends.
# 2. systemd-analyze verifies the unit and rates its hardening.
# 3. In a minimal Debian 12 root made by debootstrap (cached in
#    /var/cache/orvane-package-check), apt-get installs the package and what
#    it needs; the service user runs the server; the unit's ExecStart line,
#    with the shipped configuration and a demo recording, serves a probe;
#    an upgrade keeps an edited configuration without a question; removal
#    keeps it; purge leaves nothing of the package behind.
# Where debootstrap or chroot cannot run (no root, no network), step 3 reports
# itself skipped, with the reason.
set -euo pipefail
deb=$(realpath "$1")
build=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
failures=0
fail() {
  echo "package check: FAILED: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "package check: ok: $*"; }

# 1. The package itself.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "$lintian_out" | sed 's/^/  lintian: /'
if echo "$lintian_out" | grep -qE '^(E|W): '; then fail "lintian reports errors or warnings"; else pass "lintian: no error, no warning"; fi

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/orvane_gui_backend ./usr/bin/orvane_probe ./etc/orvane-gui-backend/orvane.cfg \
  ./lib/systemd/system/orvane-gui-backend.service ./usr/share/doc/orvane-gui-backend/copyright \
  ./usr/share/doc/orvane-gui-backend/README ./usr/share/man/man1/orvane_gui_backend.1.gz \
  ./usr/share/man/man1/orvane_probe.1.gz; do
  echo "$contents" | grep -q " $path\$" && pass "holds $path" || fail "does not hold $path"
done
echo "$contents" | awk '{print $2}' | grep -vq '^root/root$' && fail "files not owned by root" || pass "files owned by root"
info=$(dpkg-deb --info "$deb")
for field in "Package: orvane-gui-backend" "Architecture: $(dpkg-deb --field "$deb" Architecture)" "Depends: .*adduser" \
  "Depends: .*libboost-log1.81.0" "Depends: .*libboost-program-options1.81.0" "Depends: .*libc6" \
  "Depends: .*libssl3"; do
  echo "$info" | grep -q "^ $field" && pass "control: $field" || fail "control lacks $field"
done
for script in postinst prerm postrm conffiles; do
  echo "$info" | grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$script" && pass "has $script" || fail "has no $script"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/orvane-gui-backend/orvane.cfg &&
  pass "the configuration is a conffile" || fail "the configuration is not a conffile"
# Each vehicle makes its own key, certificate and access file: none ships.
if dpkg-deb --contents "$deb" | grep -qE '/etc/orvane-gui-backend/(access|tls\.pem|tls\.key)$'; then
  fail "the package ships a key, a certificate or an access file"
else
  pass "the package ships no key, certificate or access file"
fi

# 2. The unit, checked against the binary that was packaged.
unit_dir=$(mktemp -d)
trap 'rm -rf "$unit_dir"' EXIT
sed "s|^ExecStart=/usr/bin/orvane_gui_backend|ExecStart=$build/app/orvane_gui_backend|" \
  "$root/packaging/orvane-gui-backend.service" >"$unit_dir/orvane-gui-backend.service"
if verify=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit_dir/orvane-gui-backend.service" 2>&1) &&
  ! echo "$verify" | grep -q .; then
  pass "systemd-analyze verify: clean"
else
  echo "$verify" | sed 's/^/  verify: /'
  fail "systemd-analyze verify complains"
fi
printf '[Service]\nExecStart=%s\n' "$build/app/orvane_gui_backend" >"$unit_dir/plain.service"
exposure() { systemd-analyze security --offline=true "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p'; }
echo "package check: systemd-analyze security exposure: $(exposure "$unit_dir/plain.service") without hardening," \
  "$(exposure "$unit_dir/orvane-gui-backend.service") with the shipped unit (0 is best, 10 worst)"

# 3. A real installation.
skip() {
  echo "package check: SKIPPED the installation in a Debian 12 root: $*"
  exit $((failures > 0))
}
[ "$(id -u)" -eq 0 ] || skip "it needs root (for debootstrap and chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
cache=/var/cache/orvane-package-check
mirror=${ORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache"
tarball=$cache/bookworm-minbase-$(dpkg --print-architecture).tar
if [ ! -f "$tarball" ]; then
  echo "package check: making a minimal Debian 12 root (once; cached in $cache)"
  fresh=$(mktemp -d "$cache/root.XXXXXX")
  if ! debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    rm -rf "$fresh"
    skip "debootstrap failed (see $cache/debootstrap.log; no network to $mirror?)"
  fi
  tar -C "$fresh" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$fresh"
fi
chroot_dir=$(mktemp -d /var/tmp/orvane-package-root.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  umount "$chroot_dir/proc" 2>/dev/null || true
  rm -rf "$chroot_dir" "$unit_dir"
}
trap cleanup EXIT
tar -C "$chroot_dir" -xf "$tarball"
chmod 755 "$chroot_dir"  # mktemp's folder is its owner's only; the service user must reach /
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
mount -t proc proc "$chroot_dir/proc" || skip "proc cannot be mounted in the root"
in_root() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
cp "$deb" "$chroot_dir/tmp/"
name=$(basename "$deb")
before=$(in_root find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var/cache/apt -prune -o \
  -path /var/lib/apt -prune -o -path /var/log -prune -o -print | sort)
in_root apt-get update -q >/dev/null 2>&1 || skip "apt-get update failed in the root (no network?)"
if in_root apt-get install -y -q "./tmp/$name" </dev/null >"$chroot_dir/tmp/install.log" 2>&1 ||
  in_root sh -c "cd /tmp && apt-get install -y -q ./$name" </dev/null >"$chroot_dir/tmp/install.log" 2>&1; then
  pass "apt-get install ./$name in a fresh Debian 12 root"
else
  sed 's/^/  apt: /' "$chroot_dir/tmp/install.log"
  fail "apt-get install failed"
  exit 1
fi
in_root getent passwd orvane-gui-backend >/dev/null && pass "the service user exists" || fail "no service user"
in_root id -nG orvane-gui-backend | grep -qw dialout && pass "the service user is in group dialout" ||
  fail "the service user is not in group dialout"
as_service_user=(setpriv --reuid=orvane-gui-backend --regid=orvane-gui-backend --init-groups --)
version_out=$(in_root "${as_service_user[@]}" /usr/bin/orvane_gui_backend --version 2>&1) &&
  [ -n "$version_out" ] && pass "orvane_gui_backend --version as the service user: $version_out" ||
  fail "orvane_gui_backend --version failed as the service user: $version_out"

# The unit's own command line, with a recording and a free port added.
exec_start=$(sed -n 's/^ExecStart=//p' "$chroot_dir/lib/systemd/system/orvane-gui-backend.service")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$root/demo/radar_front.csv" "$chroot_dir/tmp/radar_front.csv"
chmod 644 "$chroot_dir/tmp/radar_front.csv"
# Starts the server as the service's user with the command line given, a
# recording and the free port added, and waits until it listens.
start_server() {
  chroot "$chroot_dir" "${as_service_user[@]}" "$@" --port "$port" --bind 127.0.0.1 \
    --radar_input /tmp/radar_front.csv >"$chroot_dir/tmp/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "Waiting for WebSocket connections" "$chroot_dir/tmp/server.log" && break
    sleep 0.1
  done
}
# shellcheck disable=SC2086 # the unit's command line is split as systemd splits this one
start_server $exec_start
if in_root /usr/bin/orvane_probe "ws://127.0.0.1:$port" radar:0 --count 5 --seconds 20 >/dev/null 2>&1; then
  pass "the unit's ExecStart line with the shipped configuration serves a probe"
else
  sed 's/^/  server: /' "$chroot_dir/tmp/server.log"
  fail "no probe got a stream from the installed server"
fi
config_reply=$(in_root /usr/bin/orvane_probe "ws://127.0.0.1:$port" --config 2>/dev/null | head -c 200 || true)
[ -n "$config_reply" ] || fail "no Config reply from the installed server"
kill -TERM "$server_pid" 2>/dev/null || true
if wait "$server_pid"; then pass "SIGTERM: exit status 0"; else fail "SIGTERM: exit status $?"; fi
server_pid=

# TLS as the configuration's commented lines offer it, with a certificate
# made as the README says, readable by the service's user only.
etc=$chroot_dir/etc/orvane-gui-backend
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=package check" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$etc/tls.key" -out "$etc/tls.pem" >/dev/null 2>&1
in_root chown orvane-gui-backend:orvane-gui-backend /etc/orvane-gui-backend/tls.key
chmod 600 "$etc/tls.key"
sed -e 's/^#tls_cert = /tls_cert = /' -e 's/^#tls_key = /tls_key = /' "$etc/orvane.cfg" >"$chroot_dir/tmp/tls.cfg"
chmod 644 "$chroot_dir/tmp/tls.cfg"
start_server "${exec_start%% *}" /tmp/tls.cfg
if echo | timeout 20 openssl s_client -connect "127.0.0.1:$port" -CAfile "$etc/tls.pem" 2>&1 |
  grep -q "Verify return code: 0 (ok)"; then
  pass "the configuration's TLS lines serve TLS with the certificate"
else
  sed 's/^/  server: /' "$chroot_dir/tmp/server.log"
  fail "the configuration's TLS lines do not serve TLS"
fi
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" || true
server_pid=
rm -f "$etc/tls.key" "$etc/tls.pem"

# An upgrade (the same package again) keeps an edited configuration and asks nothing.
echo "# edited on the vehicle" >>"$chroot_dir/etc/orvane-gui-backend/orvane.cfg"
if in_root dpkg -i "/tmp/$name" </dev/null >"$chroot_dir/tmp/upgrade.log" 2>&1 &&
  grep -q "edited on the vehicle" "$chroot_dir/etc/orvane-gui-backend/orvane.cfg"; then
  pass "upgrade: no question, the edited configuration kept"
else
  sed 's/^/  dpkg: /' "$chroot_dir/tmp/upgrade.log"
  fail "upgrade failed or replaced the configuration"
fi
in_root apt-get remove -y -q orvane-gui-backend </dev/null >/dev/null 2>&1 || fail "apt-get remove failed"
[ ! -e "$chroot_dir/usr/bin/orvane_gui_backend" ] && [ -f "$chroot_dir/etc/orvane-gui-backend/orvane.cfg" ] &&
  pass "remove: the programs gone, the configuration kept" || fail "remove left the programs or lost the configuration"
if ! in_root apt-get purge -y -q orvane-gui-backend </dev/null >"$chroot_dir/tmp/purge.log" 2>&1; then
  sed 's/^/  apt: /' "$chroot_dir/tmp/purge.log"
  fail "apt-get purge failed"
fi
# The maintainer scripts say nothing of their own (deluser warns of a
# missing crontab on machines without cron).
if grep -E '^(deluser|delgroup|adduser|addgroup|orvane)' "$chroot_dir/tmp/purge.log"; then
  fail "purge printed warnings"
else
  pass "purge: no warning printed"
fi
in_root apt-get autoremove --purge -y -q </dev/null >/dev/null 2>&1 || true
after=$(in_root find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var/cache/apt -prune -o \
  -path /var/lib/apt -prune -o -path /var/log -prune -o -print | sort)
# Not the package's: dpkg's and apt's own records, and what the account tools
# keep (their backups and lock).
left=$(comm -13 <(echo "$before") <(echo "$after") | grep -v '^/var/lib/dpkg/' | grep -v '^/etc/ld.so.cache$' |
  grep -v '^/var/cache/debconf' | grep -v '^/etc/resolv.conf$' | grep -vE '^/etc/(g?shadow|passwd|group|subuid|subgid)-$' |
  grep -v '^/run/adduser$' || true)
in_root getent passwd orvane-gui-backend >/dev/null && fail "purge left the service user"
in_root getent group orvane-gui-backend >/dev/null && fail "purge left the service group"
if [ -z "$left" ]; then
  pass "purge: nothing of the package is left"
else
  echo "$left" | sed 's/^/  left: /'
  fail "purge left files behind"
fi

if ((failures)); then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: passed"
