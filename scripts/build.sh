#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/
# (or $LUMAXO_BUILD_DIR). The program lands at build/lumaxo.
#
# The package check runs again only when scripts/setup.sh (the package list)
# or the page's lock file changed since it last passed, or the page's
# node_modules is gone: a stamp in the build folder records what it checked.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LUMAXO_BUILD_DIR:-$here/build}"
mkdir -p "$build"
stamp="$build/setup.stamp"
key=$(cat "$here/scripts/setup.sh" "$here/frontend/package-lock.json" 2>/dev/null | sha256sum)
if [ ! -d "$here/frontend/node_modules" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$key" ]; then
  bash "$here/scripts/setup.sh"
  printf '%s\n' "$key" >"$stamp"
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${LUMAXO_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
