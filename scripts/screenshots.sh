#!/usr/bin/env bash
# Draws the tray menu (in a real tray), the dashboard tabs, the setup steps and the pairing
# window states, in a light and a dark palette, at scale 1 and 2, in English and German
# (with GNOME's icons, and once with KDE's), on a virtual X display, and writes them as PNG
# files to build/screenshots/<language>/scale-<n>/ for a person to look at. Each window
# shown is also checked for anything cut off at a side or scrolling sideways ("CLIPPED"
# lines; the script then fails). Not part of the test run.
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
for tool in trayer xdotool; do
  command -v "$tool" >/dev/null || echo "$tool is missing (scripts/install-deps.sh): no picture of the real tray" >&2
done

[ -f build/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target tovan-gui-screenshots

out=build/screenshots
rm -rf "$out"

# A private runtime folder and session bus, so nothing reaches the user's own session.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

shoot() { # folder scale language [icon theme]
  mkdir -p "$1"
  env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$2" \
    LANGUAGE="$3" LANG="$3.UTF-8" LC_ALL= \
    xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/bin/tovan-gui-screenshots "$1" ${4:+"$4"}
}
for language in en_US de_DE; do
  for scale in 1 2; do
    shoot "$out/${language%%_*}/scale-$scale" "$scale" "$language"
  done
done
# KDE's icons, once: they mix colour and single-colour drawings more than GNOME's.
if [ -d /usr/share/icons/breeze ]; then
  shoot "$out/en-breeze/scale-1" 1 en_US breeze
fi
echo "Screenshots in $out/"
