#!/usr/bin/env bash
# The soak run against the normal build: the real host, phones that pair, work, close,
# vanish and come back at random, and a relay that drops the host's registrations every
# few seconds. Fails when a pairing or a terminal session is lost, the host stops
# answering, or its memory or descriptors do not come back down.
#   scripts/soak.sh            # about three minutes (as CI does)
#   scripts/soak.sh 3600       # an hour
#   scripts/soak.sh 600 --seed 42 --phones 10
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-150}
shift || true

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tovan-soak tovan-server

log=build/soak-host.log
if ! build/bin/tovan-soak --seconds "$seconds" --host-log "$log" "$@"; then
  echo "== the host's log, last 80 lines (all of it: $log)"
  tail -n 80 "$log"
  exit 1
fi
