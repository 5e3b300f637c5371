#!/usr/bin/env bash
# Draws the tray menu, the dashboard tabs, the setup steps and the pairing window states,
# in a light and a dark palette, at scale 1 and 2, on a virtual X display, and writes them
# as PNG files to build/screenshots/ (scale 2 in build/screenshots/scale-2/) for a person
# to look at. Not part of the test run.
#
#   scripts/screenshots.sh            # builds what it needs with the default preset
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in xvfb-run dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done

[ -f build/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target tovan-gui-screenshots

out=build/screenshots
rm -rf "$out"
mkdir -p "$out/scale-2"

# A private runtime folder and session bus, so nothing reaches the user's own session.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

shoot() { # folder scale
  env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$2" \
    xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/bin/tovan-gui-screenshots "$1"
}
shoot "$out" 1
shoot "$out/scale-2" 2
echo "Screenshots in $out/"
