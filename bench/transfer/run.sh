#!/usr/bin/env bash
# Times record batches through the web process extension into a real web view
# on a private X display, then (when built) the JSON-script event channel in
# the same run for comparison.
#   bench/transfer/run.sh [build folder]     (default: $LUMAXO_BUILD_DIR or build/)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=${1:-${LUMAXO_BUILD_DIR:-$here/build}}
work=$(mktemp -d /tmp/lumaxo-transfer-bench.XXXXXX)
xvfb_pid=""
bench_pid=""
cleanup() {
  set +e
  [ -n "$bench_pid" ] && kill -- "-$bench_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

echo "== shared memory through the web process extension"
setsid dbus-run-session -- bash -c 'exec "$1" bench 2>"$2"' _ \
  "$build/bench/transfer/transfer_probe" "$work/stderr" 2>/dev/null &
bench_pid=$!
if ! wait "$bench_pid"; then
  cat "$work/stderr" >&2
  exit 1
fi
bench_pid=""

channel=${LUMAXO_SKIP_CHANNEL:+/nonexistent}$build/src/shell/gtk/event_channel_bench
if [ -x "$channel" ]; then
  echo
  echo "== JSON-script event channel (same machine, same run)"
  setsid dbus-run-session -- bash -c 'exec "$1" 2>"$2"' _ "$channel" "$work/stderr" 2>/dev/null &
  bench_pid=$!
  if ! wait "$bench_pid"; then
    cat "$work/stderr" >&2
    exit 1
  fi
fi
