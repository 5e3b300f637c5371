#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Also builds the benchmarks (not run here); after the normal
# build, runs the soak for a few minutes and builds and checks the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

echo "== Formatting =="
scripts/check-format.sh

# The system bus and avahi-daemon (in a private network namespace), so advertisement is
# tested against the real daemon. As root (CI) a missing daemon fails those tests.
eval "$(scripts/start-test-services.sh)"
trap 'scripts/stop-test-services.sh' EXIT
if [ "$(id -u)" -eq 0 ]; then export TOVAN_REQUIRE_AVAHI=1; fi

jobs=$(nproc)
# Here a warning is a failure; a plain build (scripts/run-host.sh) only shows it.
strict=-DTOVAN_WERROR=ON
# Every test and benchmark is built: a missing package is an error here, not a quiet gap.
everything=(-DTOVAN_BUILD_TESTS=ON -DTOVAN_BUILD_BENCH=ON)

echo "== Release build =="
cmake --preset default "$strict" "${everything[@]}" >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== Soak: phones come and go, the relay drops (scripts/soak.sh 3600 for an hour) =="
scripts/soak.sh 150

echo "== Debian package =="
scripts/check-package.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake --preset asan "$strict" -DTOVAN_BUILD_TESTS=ON >/dev/null
cmake --build --preset asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --preset asan -j "$jobs"

echo "== Fuzz targets: a short run of each (scripts/fuzz.sh 3600 for an hour each) =="
scripts/fuzz.sh 10
