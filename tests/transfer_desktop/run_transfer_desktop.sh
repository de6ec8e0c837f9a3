#!/usr/bin/env bash
# Runs the transfer probe's checks in a real web view on a private X display,
# in a temporary HOME with its own session bus; then the same program without
# its extension folder beside it, which must stop with a clear error.
#   run_transfer_desktop.sh <transfer_probe>
set -uo pipefail
exe=$1
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/../support/private_session.sh" --screen 1024x768 \
    bash "${BASH_SOURCE[0]}" "$exe"
fi
work=$LUMAXO_SESSION_DIR

status=0
timeout 120 "$exe" check 2>"$work/stderr" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- standard error of the probe" >&2
  cat "$work/stderr" >&2
  exit 1
fi
# The refused batches were written to standard error by the extension.
grep -q "batch refused: not 1 to" "$work/stderr" ||
  { echo "FAIL: the extension did not log the refused message" >&2; cat "$work/stderr" >&2; exit 1; }
grep -q "batch refused: malformed" "$work/stderr" ||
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
