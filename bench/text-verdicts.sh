#!/bin/sh
# Runs the "is it text" verdict, before and after the checks of the first
# block (and with UTF-16 of whole units taken as text), over every regular
# file under the folders given (by default /usr/share, /usr/lib and /usr/bin),
# and prints each file whose verdict changes with its type as file(1) tells
# it, then the counts, and those of the files refused before and after whose
# message now names their format.
# Usage: bench/text-verdicts.sh [FOLDER]...
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${KETRA_TEXT_VERDICTS:-$here/build/release/bench/ketra_text_verdicts}
[ -x "$tool" ] || { echo "build $tool first (cmake --build build/release)" >&2; exit 2; }
[ $# -gt 0 ] || set -- /usr/share /usr/lib /usr/bin
out=$(mktemp)
trap 'rm -f "$out"' EXIT
find "$@" -type f -print0 2>/dev/null | "$tool" >"$out"
grep -v '^files: \|^changed: \|^named: ' "$out" | while IFS='	' read -r name before after; do
  printf '%s\t%s\t%s\t%s\n' "$name" "$before" "$after" "$(file -b "$name" | cut -c1-60)"
done
grep '^files: \|^changed: \|^named: ' "$out"
