#!/usr/bin/env bash
# Installs the pinned `claude` program (npm package @anthropic-ai/claude-code) into a
# private prefix for the tests that drive the real program: PREFIX/node_modules/.bin/claude.
# Idempotent: nothing is fetched when that version is already there. Exits 77 (skipped)
# only when npm itself is missing; any other failure (no network) fails loudly.
set -euo pipefail

version=2.1.346
prefix=${1:?usage: install-claude-code.sh PREFIX}
program="$prefix/node_modules/.bin/claude"

mkdir -p "$prefix"
# One installer at a time: several test runs may share the prefix.
exec 9>"$prefix/.install-lock"
flock 9

if [ -x "$program" ] && [ "$("$program" --version 2>/dev/null | awk '{print $1}')" = "$version" ]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "npm is missing (scripts/install-deps.sh installs it); tests of the real claude program are skipped" >&2
  exit 77
fi

echo "Installing @anthropic-ai/claude-code@$version into $prefix"
npm install --prefix "$prefix" --no-audit --no-fund --no-save --loglevel=error \
  "@anthropic-ai/claude-code@$version"
if [ "$("$program" --version 2>/dev/null | awk '{print $1}')" != "$version" ]; then
  echo "the installed claude program does not report version $version" >&2
  exit 1
fi
