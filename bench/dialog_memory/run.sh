#!/usr/bin/env bash
# The web process's memory while a big record's detail dialog and a small
# record's are opened one after the other, in the real window under Xvfb:
# one record of MEGABYTES (default 200, more than one read, so it arrives as
# its start and continuations) between two small ones, ROUNDS (default 20)
# rounds of big dialog, Escape, small dialog, Escape. Reports the resident size
# after the first round and after the last, their ratio (target at most 1.10),
# and the size 20 s later; beside a baseline build's, in the same run, when
# one is given.
#
#   bench/dialog_memory/run.sh [build folder] [baseline build folder]
#
# Needs lumaxo, tools/login-service/lumaxo-login-service and
# tools/lumaxo-send/lumaxo-send built in each build folder, and Xvfb,
# xdotool, ImageMagick and dbus-run-session on the machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" --screen 1600x1200 \
    bash "${BASH_SOURCE[0]}" "$@"
fi
builds=("$(cd "${1:-${LUMAXO_BUILD_DIR:-$here/build}}" && pwd)")
[ -n "${2:-}" ] && builds+=("$(cd "$2" && pwd)")
exec python3 "$here/bench/dialog_memory/dialog_memory.py" --megabytes "${MEGABYTES:-200}" \
  --rounds "${ROUNDS:-20}" "${builds[@]}"
