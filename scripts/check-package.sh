#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as a user gets it: its
# files unpacked into a scratch root, the program's hardening checked and the program run
# from there, the desktop entry, metainfo, manual page and systemd unit validated, lintian
# without errors, and apt able to install it on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package check: $*" >&2
  exit 1
}

deb=$(scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
echo "Checking $deb"

scratch=$(mktemp -d)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
dpkg-deb -x "$deb" "$root"

# Control fields: dependencies from the linked libraries, Avahi recommended.
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = tovan-server ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6core6' || fail "Depends lacks the Qt libraries: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Recommends | grep -q 'avahi-daemon' || fail "Recommends lacks avahi-daemon"

app_id=dev.tovan.server
expected=(
  usr/bin/tovan-server
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  usr/share/man/man1/tovan-server.1.gz
  usr/share/tovan-server/translations/tovan_de.qm
  usr/lib/systemd/user/tovan-server.service
  usr/share/doc/tovan-server/copyright
  usr/share/doc/tovan-server/changelog.Debian.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "missing /$file"
done

# Built with the distribution's hardening (scripts/package.sh): PIE, stack protector,
# fortify, full RELRO and immediate binding always; control-flow protection where this
# release's dpkg-buildflags turns it on.
command -v hardening-check >/dev/null || fail "hardening-check not found (devscripts: scripts/install-deps.sh test)"
hardening_options=()
if ! DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --query-features hardening |
  grep -A 1 -x 'Feature: branch' | grep -qx 'Enabled: yes'; then
  hardening_options+=(--nocfprotection)
fi
hardening-check "${hardening_options[@]}" "$root/usr/bin/tovan-server" || fail "the program lacks a hardening feature"

# The program from the package: information options, then the headless host and the
# commands that ask it, with a home of its own.
program=$root/usr/bin/tovan-server
"$program" --version | grep -qx "tovan-server ${version%-*}" || fail "--version does not say ${version%-*}"
"$program" --help | grep -q -- '--headless' || fail "--help does not list --headless"

home=$scratch/home
mkdir -p "$home"
as_user=(env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home")
run_as_user() { "${as_user[@]}" "$program" "$@"; }
# Started straight from this shell, so that $! is the host itself (env replaces itself).
"${as_user[@]}" "$program" --headless --port 0 >"$scratch/host.log" 2>&1 &
host_pid=$!
deadline=$((SECONDS + 30))
until grep -q 'TovanServer listening on port' "$scratch/host.log"; do
  kill -0 "$host_pid" 2>/dev/null || fail "the packaged host stopped: $(cat "$scratch/host.log")"
  [ $SECONDS -lt $deadline ] || fail "the packaged host did not start listening: $(cat "$scratch/host.log")"
  sleep 0.2
done
run_as_user status | grep -q '^Status: listening' || fail "tovan-server status"
[ "$(run_as_user devices)" = "No paired devices" ] || fail "tovan-server devices"
kill -TERM "$host_pid"
wait "$host_pid" || fail "the packaged host did not stop cleanly on SIGTERM"
host_pid=
[ -f "$home/.local/share/tovan/trust.sqlite3" ] || fail "no trust store in \$XDG_DATA_HOME/tovan/"

# Desktop entry, metainfo, manual page.
desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
grep -qx 'Exec=tovan-server' "$root/usr/share/applications/$app_id.desktop" || fail "the desktop entry must start the GUI"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/tovan-server.1.gz" 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "manual page: $man_warnings"

# The systemd user unit starts the packaged program headless and can be enabled.
unit=$root/usr/lib/systemd/user/tovan-server.service
grep -qx 'ExecStart=/usr/bin/tovan-server --headless' "$unit" || fail "ExecStart of the user unit"
systemctl --global --root="$root" enable tovan-server.service
[ -L "$root/etc/systemd/user/default.target.wants/tovan-server.service" ] || fail "the user unit cannot be enabled"

lintian --fail-on error --display-level '>=warning' "$deb"

# apt resolves every dependency from the distribution (nothing is installed here).
apt-get install --simulate "./$deb" >"$scratch/apt.log" || fail "apt-get cannot install it: $(cat "$scratch/apt.log")"

echo "Package check passed: $deb"
