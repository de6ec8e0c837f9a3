#!/usr/bin/env bash
# The naming rule (.clang-tidy at the root) over every C++ file the build
# compiles from src/, tools/, tests/ and bench/, and over each header of the
# layers on its own (the build's header checks, build/layers/checks):
#
#   run_tidy.sh SOURCE_DIR BUILD_DIR
#
# LUMAXO_TIDY_FIX=1 renames what it finds (clang-tidy -fix) instead of
# only telling; check the result with a build and a second run.
#
# Needs the build's compile_commands.json. Exits 0 when clean, 1 on findings,
# 77 when clang-tidy is not installed (CTest: skipped; with CI=true a failure).
set -uo pipefail
src=${1:?usage: run_tidy.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: run_tidy.sh SOURCE_DIR BUILD_DIR}

runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$runner" ]; then
  echo "run_tidy: clang-tidy (run-clang-tidy) is not installed; the Debian package clang-tidy has it" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "run_tidy: $build/compile_commands.json is missing" >&2
  exit 1
fi

src=$(cd "$src" && pwd)
build=$(cd "$build" && pwd)
esc() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|/]/\\&/g'; }
# The layer test's probe (tests/layers) is meant not to compile.
files="^($(esc "$src")/(src|tools|bench|tests(?!/layers/))/|$(esc "$build")/layers/checks/)"
jobs=$(nproc 2>/dev/null || echo 2)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# -quiet drops the per-file banner; what is left is findings and their notes.
"$runner" -quiet ${LUMAXO_TIDY_FIX:+-fix} -j "$jobs" -p "$build" "$files" >"$out" 2>&1
status=$?
findings=$(sed "s/\x1b\[[0-9;]*m//g" "$out" | grep -c "invalid case style")
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E 'error:|warning:' | sort -u | head -n 200
  echo "run_tidy: $findings naming findings (status $status)" >&2
  exit 1
fi
echo "run_tidy: clean"
