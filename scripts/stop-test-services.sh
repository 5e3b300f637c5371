#!/usr/bin/env bash
# Ends what scripts/start-test-services.sh started, by the PIDs it recorded, and removes the
# network namespace it created. Services it found already running are left alone.
# Safe to run when nothing was started.
set -uo pipefail

state=${TOVAN_TEST_SERVICES_DIR:-${TMPDIR:-/tmp}/tovan-test-services}
deadline_seconds=${TOVAN_TEST_SERVICES_TIMEOUT:-15}

[ -d "$state" ] || exit 0

# Running, not merely an unreaped zombie (which kill -0 still accepts).
alive() {
  [ -n "${1:-}" ] && [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}

# Ends one recorded daemon and waits (with a deadline) until it is gone.
stop_recorded() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid"; then
    kill "$pid" 2>/dev/null
    local deadline=$((SECONDS + deadline_seconds))
    while alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  rm -f "$file"
}

# Avahi first: it leaves the bus when it ends.
stop_recorded "$state/avahi.pid"
if [ -f "$state/dbus.pid" ]; then
  stop_recorded "$state/dbus.pid"
  rm -f /run/dbus/pid /run/dbus/system_bus_socket
fi
if [ -f "$state/netns" ]; then
  ip netns del "$(cat "$state/netns")" 2>/dev/null
  rm -f "$state/netns"
fi
rm -f "$state/env"
exit 0
