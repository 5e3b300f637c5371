#!/usr/bin/env bash
# Starts the services the advertisement tests publish through: a system D-Bus daemon (unless
# one already answers) and avahi-daemon inside a private network namespace that has only
# loopback, so multicast DNS never reaches a real interface. Clients outside the namespace
# still reach the daemon, because its D-Bus socket is a file.
#
# Idempotent: what already runs is reused. Where it cannot start anything (not root, a binary
# missing) it says why on stderr and exits 0, so the tests skip instead of failing. Exits
# non-zero only when a start was tried and failed.
#
# Prints `export` lines for the test run on stdout (use: eval "$(scripts/start-test-services.sh)")
# and writes the same lines to $TOVAN_TEST_SERVICES_DIR/env. The PIDs of the daemons started
# here are recorded in that directory; scripts/stop-test-services.sh ends exactly those.
set -euo pipefail

state=${TOVAN_TEST_SERVICES_DIR:-${TMPDIR:-/tmp}/tovan-test-services}
netns=${TOVAN_TEST_NETNS:-tovan-ci}
deadline_seconds=${TOVAN_TEST_SERVICES_TIMEOUT:-15}
system_bus_address=unix:path=/run/dbus/system_bus_socket

say() { echo "start-test-services: $*" >&2; }

# Talk to the default system bus even when the caller points elsewhere (a mock bus, say).
export DBUS_SYSTEM_BUS_ADDRESS=$system_bus_address

print_environment() {
  local lines="export DBUS_SYSTEM_BUS_ADDRESS=$system_bus_address"
  printf '%s\n' "$lines" >"$state/env"
  printf '%s\n' "$lines"
}

bus_answers() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

avahi_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'
}

# Running, not merely an unreaped zombie (which kill -0 still accepts).
alive() {
  [ -n "${1:-}" ] && [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}

if [ "$(id -u)" -ne 0 ]; then
  say "not root: Avahi is not started (its tests will skip unless TOVAN_REQUIRE_AVAHI=1)"
  exit 0
fi
for binary in dbus-daemon dbus-send dbus-uuidgen avahi-daemon ip; do
  if ! command -v "$binary" >/dev/null; then
    say "$binary not found: Avahi is not started (scripts/install-deps.sh installs it)"
    exit 0
  fi
done

mkdir -p "$state"

if avahi-daemon -c 2>/dev/null && avahi_on_bus; then
  say "avahi-daemon already running"
  print_environment
  exit 0
fi

# Whatever this run starts is ended again if the run does not get to the end.
started_bus=""
started_avahi=""
created_netns=""
cleanup_on_failure() {
  if alive "$started_avahi"; then kill "$started_avahi" 2>/dev/null || true; fi
  if alive "$started_bus"; then kill "$started_bus" 2>/dev/null || true; fi
  if [ -n "$started_bus" ]; then rm -f /run/dbus/pid /run/dbus/system_bus_socket; fi
  if [ -n "$created_netns" ]; then ip netns del "$netns" 2>/dev/null || true; fi
  rm -f "$state/avahi.pid" "$state/dbus.pid" "$state/netns"
}
trap cleanup_on_failure ERR

if ! bus_answers; then
  mkdir -p /run/dbus
  dbus-uuidgen --ensure=/etc/machine-id
  dbus-uuidgen --ensure
  rm -f /run/dbus/pid # a stale pid file blocks the start
  started_bus=$(dbus-daemon --system --fork --print-pid)
  echo "$started_bus" >"$state/dbus.pid"
  say "started the system D-Bus daemon (pid $started_bus)"
fi

if [ ! -e "/run/netns/$netns" ]; then
  ip netns add "$netns"
  created_netns=1
  echo "$netns" >"$state/netns"
fi
ip netns exec "$netns" ip link set lo up
ip netns exec "$netns" ip link set lo multicast on
ip netns exec "$netns" ip -6 route replace multicast ff00::/8 dev lo table local

cat >"$state/avahi-daemon.conf" <<'EOF'
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
EOF

# Not running (checked above), so a pid file left behind is stale and would block the start.
rm -f /run/avahi-daemon/pid
ip netns exec "$netns" avahi-daemon -f "$state/avahi-daemon.conf" --no-drop-root --no-rlimits \
  </dev/null >"$state/avahi.log" 2>&1 &
started_avahi=$!
echo "$started_avahi" >"$state/avahi.pid"

deadline=$((SECONDS + deadline_seconds))
until avahi-daemon -c 2>/dev/null && avahi_on_bus; do
  if ! alive "$started_avahi"; then
    say "avahi-daemon exited; its log ($state/avahi.log):"
    cat "$state/avahi.log" >&2
    false
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    say "avahi-daemon not ready after ${deadline_seconds}s; its log ($state/avahi.log):"
    cat "$state/avahi.log" >&2
    false
  fi
  sleep 0.1
done
trap - ERR
say "avahi-daemon running in network namespace $netns (pid $started_avahi)"
print_environment
