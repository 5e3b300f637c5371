#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format says, and names
# the files that are not (`scripts/check-format.sh --fix` formats them in place).
# clang-format's output changes between its major versions, so the house style is that of
# one version: the check is skipped, with a note, under any other.
set -euo pipefail
cd "$(dirname "$0")/.."

house_major=14
fix=""
[ "${1:-}" = "--fix" ] && fix=1

tool=""
for candidate in "clang-format-$house_major" clang-format; do
  if command -v "$candidate" >/dev/null; then
    major=$("$candidate" --version | grep -oE 'version [0-9]+' | grep -oE '[0-9]+')
    if [ "$major" = "$house_major" ]; then
      tool=$candidate
      break
    fi
  fi
done
if [ -z "$tool" ]; then
  echo "check-format: skipped (no clang-format $house_major here; the house style is that version's)"
  exit 0
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ -n "$fix" ]; then
  "$tool" -i "${files[@]}"
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  if ! "$tool" --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
