#!/usr/bin/env bash
# Without root and without sudo, scripts/run-host.sh and scripts/test.sh name the exact
# apt-get line to run as root and stop with a failure status, instead of failing on a
# missing sudo; the host's line holds no test tools.
#
#   tests/scripts/InstallWithoutRootTest.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir"/scripts/install-deps.sh "$source_dir"/scripts/run-host.sh "$source_dir"/scripts/test.sh \
  "$work/tree/scripts/"

# A machine on which none of the packages is installed yet: dpkg knows none of them.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
# Every other tool the scripts use, as the system has it, and no sudo.
for tool in bash env dirname id awk grep sort head cat apt-cache dpkg; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
chmod -R a+rX "$work"

# As an ordinary user: root needs no sudo.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# script | packages its line must name | packages it must not name
cases=(
  "run-host.sh|qt6-base-dev libssl-dev libqrencode-dev git|libgtest-dev clang xvfb lintian"
  "test.sh|qt6-base-dev libgtest-dev clang xvfb lintian nodejs|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r script wanted unwanted <<<"$case"
  status=0
  output=$(cd "$work" && as_user env -i PATH="$work/bin" HOME="$work" "$work/tree/scripts/$script" 2>&1) || status=$?
  echo "== $script (exit status $status)"
  echo "$output"
  [ "$status" -ne 0 ] || fail "$script: exit status 0 without installing anything"
  [ "$status" -ne 127 ] || fail "$script: a command was not found"
  line=$(grep -E '^  apt-get update && apt-get install -y --no-install-recommends ' <<<"$output" || true)
  [ -n "$line" ] || fail "$script: no apt-get line to run"
  grep -q 'needs root' <<<"$output" || fail "$script: does not say that root is needed"
  # Packages are words of the line; the Boost.JSON one depends on the release.
  for package in $wanted libboost-json; do
    grep -qE "[ ]$package[^ ]*( |$)" <<<"$line" || fail "$script: the line lacks $package"
  done
  for package in $unwanted; do
    if grep -qE "[ ]$package( |$)" <<<"$line"; then fail "$script: the line names $package"; fi
  done
  [ ! -e "$work/tree/build" ] || fail "$script: went on to build"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "both scripts name the apt-get line"
