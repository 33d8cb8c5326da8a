#!/usr/bin/env bash
# Checks that every tracked .cpp/.hpp file is formatted as the repository's
# .clang-format says, and names the files that are not.
#   tests/tools/check_format.sh [source folder]
# Fix one file with `clang-format -i FILE`, or only the lines you changed with
# `git clang-format`.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# Other versions format some constructs differently; the check pins Debian 12's.
format=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" --version | grep -q 'version 14\.'; then
    format=$candidate
    break
  fi
done
[ -n "$format" ] || { echo "check_format: clang-format 14 is not installed" >&2; exit 2; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "check_format: $root is not a git checkout" >&2; exit 2; }

# One run over all files (clang-format's start-up dominates); it names each file
# that differs in "FILE:LINE:COL: error: ..." lines.
status=0
report=$(git ls-files -z -- '*.cpp' '*.hpp' |
  xargs -0 "$format" --dry-run -Werror --style=file 2>&1) || status=$?
mapfile -t differ < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*-Wclang-format-violations.*/\1/p' \
  <<<"$report" | sort -u)

if [ ${#differ[@]} -ne 0 ]; then
  echo "check_format: ${#differ[@]} file(s) differ from $format's formatting:"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "check_format: $format failed:" >&2
  echo "$report" >&2
  exit 2
fi
echo "check_format: every tracked .cpp/.hpp file is formatted"
