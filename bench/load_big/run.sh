#!/usr/bin/env bash
# Loading a large saved file (default 500 MB) through the real Load Files
# dialog of the real window under Xvfb, signed in through the development
# login service: the longest stall of the user-interface loop (target under
# 100 ms), the longest stall of the page's thread (target under 250 ms), the
# time from the Return that closes the dialog to the frame that paints the
# last record, and peak memory; beside the same figures of a baseline build
# when one is given, in the same run.
#
#   bench/load_big/run.sh [build folder] [baseline build folder]
#
# Settings (environment): MEGABYTES (default 500), RUNS (default 1; the
# figures are medians), ARTIFACTS (a folder for screenshots of each load),
# KEEP_WORK (when set, keep each program's diagnostic log).
#
# The baseline used so far is the program as it was before loads moved off
# the user-interface thread (the parent of the commit that added
# files::LoadQueue), with the commit that added the stall report applied:
#
#   git worktree add --detach ../lumaxo-baseline 1d56120^    (1d56120 added LoadQueue)
#   cd ../lumaxo-baseline && git cherry-pick -n <the commit "Timing report: ... each stall over 16 ms">
#   (cd frontend && ln -s <this tree>/frontend/node_modules .)
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j2 --target lumaxo
#
# Needs lumaxo and tools/login-service/lumaxo-login-service built in the
# build folder (the login service of the first one serves both), and Xvfb,
# xdotool, ImageMagick and dbus-run-session on the machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" --screen 1600x1200 \
    bash "${BASH_SOURCE[0]}" "$@"
fi
build="$(cd "${1:-${LUMAXO_BUILD_DIR:-$here/build}}" && pwd)"
args=(--build "$build" --megabytes "${MEGABYTES:-500}" --runs "${RUNS:-1}")
[ -n "${2:-}" ] && args+=(--baseline "$(cd "$2" && pwd)")
[ -n "${ARTIFACTS:-}" ] && args+=(--artifacts "$ARTIFACTS")
exec python3 "$here/bench/load_big/load_big.py" "${args[@]}"
