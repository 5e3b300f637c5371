#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: packages
# already present are skipped, and apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-websockets-dev
  libboost-json1.81-dev
  libssl-dev libsqlite3-dev zlib1g-dev libqrencode-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl
  clang libclang-rt-14-dev
  avahi-daemon avahi-utils dbus iproute2
  librsvg2-bin file lintian desktop-file-utils appstream man-db systemd
  xvfb xauth
  python3-dbusmock
  nodejs npm
  qt6-l10n-tools qt6-translations-l10n qt6-svg-dev libqt6svg6 trayer xdotool adwaita-icon-theme fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Keep package post-install scripts from starting services on CI machines.
if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
