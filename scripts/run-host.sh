#!/usr/bin/env bash
# Builds the host and runs it headless (port 8765 unless --port N is given). Installs only
# what building and running it needs (scripts/test.sh adds the test tools). Extra arguments
# go to tovan-server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default --target tovan-server
exec build/bin/tovan-server --headless "$@"
