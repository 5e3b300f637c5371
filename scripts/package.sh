#!/usr/bin/env bash
# Builds the Debian package from the default (release) build and prints its path:
# build/package/tovan-server_<version>-<release>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tovan-server tovan-package-files >&2
rm -f build/package/tovan-server_*.deb
cpack --config build/CPackConfig.cmake >&2
ls build/package/tovan-server_*.deb
