#!/usr/bin/env bash
# Runs a command on a private X display with a session bus of its own, in a
# temporary HOME, and ends whatever it started when it ends.
#
#   private_session.sh [--screen WIDTHxHEIGHT] command [arguments...]
#
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG
# folders inside the temporary folder, GSETTINGS_BACKEND=memory, and
# LUMAXO_SESSION_DIR: an empty scratch folder for its own files, removed
# afterwards. Without a bus of its own GLib may autolaunch one that outlives
# the run and writes into the real home.
# Exits with the command's status.
set -uo pipefail

screen=1280x1024
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: private_session.sh [--screen WxH] command [arguments...]" >&2; exit 2; }

work=$(mktemp -d /tmp/lumaxo-session.XXXXXX)
xvfb_pid=""
group=""
# Called by the EXIT trap: ShellCheck 0.9 takes a function that only a trap
# calls, in a script that ends with exit, for unreachable code.
# shellcheck disable=SC2317
cleanup() {
  set +e  # a killed Xvfb makes wait fail; the folder must still go
  # The command runs in a session of its own: ending that group also ends
  # what it and its bus started, however it ended.
  [ -n "$group" ] && kill -- "-$group" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$work/runtime
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LUMAXO_SESSION_DIR=$work/scratch
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$LUMAXO_SESSION_DIR"
# Its parent is the fresh folder from mktemp: one level, so -m covers it.
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# An X server on a display number it picks itself: the first free one. This
# Xvfb keeps no lock files, so two started at the same moment (tests run side
# by side) can pick the same number; one at a time, each finds the last
# one's display taken. -noreset: by default the server resets whenever its
# last client leaves, and a client connecting during that reset is refused
# (a program started right after a short xdotool call failed to open the
# display that way).
exec 5>"$work/display" 6>>/tmp/lumaxo-xvfb-start.lock
flock -w 60 6 || { echo "waited a minute for another Xvfb to start" >&2; exit 1; }
Xvfb -displayfd 5 -screen 0 "${screen}x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 6>&- &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
exec 6>&-
[ -s "$work/display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY

# What the bus and the services it starts print goes to dbus.log; the
# command keeps this script's standard output and error.
setsid dbus-run-session -- bash -c 'exec "$@" >&4 2>&3 3>&- 4>&-' _ "$@" \
  3>&2 4>&1 >"$work/dbus.log" 2>&1 &
group=$!
wait "$group"
status=$?
exit "$status"
