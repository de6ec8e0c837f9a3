#!/usr/bin/env bash
# File > Save As All of a log view holding one very large record (default
# 200 MB of data, received over a connection in many reads, or loaded from a
# file), through the real menu and folder dialog of the real window under
# Xvfb: the longest stall of the user-interface loop and of the page's thread
# (target under 250 ms each) from the key that chooses the menu item to the
# confirmation, how long the page took to hand its records over (before the
# folder dialog opens) and the files to be written (after it closes), and
# whether the saved files hold exactly the bytes the program's writer gives
# the records; beside the same figures of a baseline build when one is given,
# in the same run.
#
#   bench/save_big/run.sh [build folder] [baseline build folder]
#
# Settings (environment): MEGABYTES (default 200, the large record's data),
# SOURCE (tcp, the default, or file), RUNS (default 1; the figures are
# medians), KEEP_WORK (when set, keep each program's diagnostic log).
#
# A baseline build of another commit, beside this tree:
#
#   mkdir ../lumaxo-baseline && git archive COMMIT | tar -x -C ../lumaxo-baseline
#   cd ../lumaxo-baseline && ln -s <this tree>/frontend/node_modules frontend/
#   cmake -S . -B build && cmake --build build -j2 --target lumaxo lumaxo-login-service lumaxo-send
#
# Needs lumaxo, tools/login-service/lumaxo-login-service and
# tools/lumaxo-send/lumaxo-send built in the build folder (those of the first
# one serve both programs), and Xvfb, xdotool, ImageMagick and
# dbus-run-session on the machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" --screen 1600x1200 \
    bash "${BASH_SOURCE[0]}" "$@"
fi
build="$(cd "${1:-${LUMAXO_BUILD_DIR:-$here/build}}" && pwd)"
args=(--build "$build" --megabytes "${MEGABYTES:-200}" --runs "${RUNS:-1}" --source "${SOURCE:-tcp}")
[ -n "${2:-}" ] && args+=(--baseline "$(cd "$2" && pwd)")
exec python3 "$here/bench/save_big/save_big.py" "${args[@]}"
