#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it with the
# project's .clang-format; lists the files. `--fix` rewrites them instead.
#   scripts/format-check.sh [--fix]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "format-check: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(find src tests bench tools -name '*.cpp' -o -name '*.h' | sort)
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
drift=()
for f in "${files[@]}"; do
  "$format" "$f" | cmp -s - "$f" || drift+=("$f")
done
if ((${#drift[@]})); then
  echo "format-check: not formatted as .clang-format asks (scripts/format-check.sh --fix):" >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
