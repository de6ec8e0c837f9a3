#!/usr/bin/env bash
# Times record batches through the web process extension into a real web view
# on a private X display, then (when built) the JSON-script event channel in
# the same run for comparison.
#   bench/transfer/run.sh [build folder]     (default: $LUMAXO_BUILD_DIR or build/)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=${1:-${LUMAXO_BUILD_DIR:-$here/build}}
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" bash "${BASH_SOURCE[0]}" "$build"
fi
work=$LUMAXO_SESSION_DIR

echo "== shared memory through the web process extension"
# The web engine's heap as the program sets it up for itself (see src/lumaxo/main.cpp);
# LUMAXO_WEB_HEAP=webkit keeps WebKit's own allocator, as it does for the program.
heap=()
if [ "${LUMAXO_WEB_HEAP:-}" != webkit ] && [ -z "${Malloc+set}" ] && [ -z "${GLIBC_TUNABLES+set}" ]; then
  heap=(env Malloc=1 GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
fi
if ! "${heap[@]}" "$build/bench/transfer/transfer_probe" bench 2>"$work/stderr"; then
  cat "$work/stderr" >&2
  exit 1
fi

channel=${LUMAXO_SKIP_CHANNEL:+/nonexistent}$build/bench/event_channel/event_channel_bench
if [ -x "$channel" ]; then
  echo
  echo "== JSON-script event channel (same machine, same run)"
  if ! "$channel" 2>"$work/stderr"; then
    cat "$work/stderr" >&2
    exit 1
  fi
fi
