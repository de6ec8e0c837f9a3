#!/usr/bin/env bash
# Runs the event channel benchmark in a real window on a private X display
# (tests/support/private_session.sh).
#   bench/event_channel/run.sh [path/to/event_channel_bench]
# (default: build/bench/event_channel/event_channel_bench after scripts/build.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exe=${1:-${LUMAXO_BUILD_DIR:-$here/build}/bench/event_channel/event_channel_bench}
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" bash "${BASH_SOURCE[0]}" "$exe"
fi
if ! "$exe" 2>"$LUMAXO_SESSION_DIR/stderr"; then
  cat "$LUMAXO_SESSION_DIR/stderr" >&2
  exit 1
fi
