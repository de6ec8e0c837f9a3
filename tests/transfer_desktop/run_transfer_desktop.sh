#!/usr/bin/env bash
# Runs the transfer probe's checks in a real web view on a private X display,
# in a temporary HOME with its own session bus; then the same program without
# its extension folder beside it, which must stop with a clear error.
#   run_transfer_desktop.sh <transfer_probe>
set -uo pipefail
exe=$1
work=$(mktemp -d /tmp/lumaxo-transfer.XXXXXX)
xvfb_pid=""
probe_pid=""
cleanup() {
  [ -n "$probe_pid" ] && kill -- "-$probe_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

setsid dbus-run-session -- bash -c 'exec timeout 120 "$1" check 2>"$2"' _ "$exe" "$work/stderr" &
probe_pid=$!
wait "$probe_pid"
status=$?
probe_pid=""
if [ "$status" -ne 0 ]; then
  echo "--- standard error of the probe" >&2
  cat "$work/stderr" >&2
  exit 1
fi
# The refused batches were written to standard error by the extension.
grep -q "batch dropped: the memory is not sealed" "$work/stderr" ||
  { echo "FAIL: the extension did not log the refused memory" >&2; cat "$work/stderr" >&2; exit 1; }
grep -q "batch dropped: malformed" "$work/stderr" ||
  { echo "FAIL: the extension did not log the malformed batch" >&2; exit 1; }
echo "ok: the extension logged both refusals"

# A broken install: the executable alone, no extension folder beside it.
mkdir -p "$work/bare/bin"
cp "$exe" "$work/bare/bin/"
bare_status=0
timeout 60 "$work/bare/bin/$(basename "$exe")" check >"$work/bare.out" 2>"$work/bare.err" || bare_status=$?
if [ "$bare_status" -eq 0 ] || ! grep -q "web process extension is missing" "$work/bare.err"; then
  echo "FAIL: without its extension the program did not stop clearly (status $bare_status)" >&2
  cat "$work/bare.err" >&2
  exit 1
fi
echo "ok: without its extension the program stops: $(head -n1 "$work/bare.err")"
