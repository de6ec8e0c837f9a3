#!/usr/bin/env bash
# Drives the desktop shell as a person would, on a private X display.
#
#   run_shell_desktop.sh bridge     <lumaxo-shell-test> <artifacts dir>
#   run_shell_desktop.sh window     <lumaxo>            <artifacts dir>
#   run_shell_desktop.sh no-display <lumaxo>
#   run_shell_desktop.sh no-extension <lumaxo>
#
# bridge: the test page (built into lumaxo-shell-test) reports over the console;
#   checks the window, the version line, a captured toolkit warning, bridge
#   calls resolved and refused, a second receiver start that resolves at once,
#   the port and clipboard calls, the security policy, an event from the
#   receiver reaching the page with its batch number, the same batch fetched
#   again by number (the store on), the navigation lock (the page's own
#   attempts and reload keys), no context menu on a right click, and Ctrl+Q
#   ending with status 0.
# window: the real program with the real page: size, size hints, a screenshot,
#   a killed web process that the window survives, Ctrl+Q.
# no-display: start-up without a display fails clearly with a non-zero status.
# no-extension: a copy without its web process extension (a broken install)
#   says so on standard error and in a dialog, and ends with a non-zero status.
#
# Everything runs under tests/support/private_session.sh: a private display
# and session bus in a temporary HOME.
set -uo pipefail

mode=$1
exe=$2
artifacts=${3:-}

if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/../support/private_session.sh" \
    bash "${BASH_SOURCE[0]}" "$@"
fi
work=$LUMAXO_SESSION_DIR
app_pid=""
app_group=""
failures=0

# Called by the EXIT trap: ShellCheck 0.9 takes a function that only a trap
# calls, in a script that ends with exit, for unreachable code.
# shellcheck disable=SC2317
cleanup() {
  # The program runs in a session of its own: ending that group also ends
  # what it started, however the test ended.
  [ -n "$app_group" ] && kill -- "-$app_group" 2>/dev/null
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Waits up to $2 seconds for a line matching the regex $1 in file $3.
# Prints the program's dialog window once one shows (within 20 s), or nothing.
find_dialog() {
  for _ in $(seq 100); do
    for w in $(xdotool search --onlyvisible --class lumaxo 2>/dev/null); do
      xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG &&
        echo "$w" && return 0
    done
    sleep 0.2
  done
}

# Waits up to 10 s for the program to end; then its status is in $status and
# app_pid is cleared. Fails (returns 1) while it still runs.
wait_for_exit() {
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && return 1
  wait "$app_pid"
  status=$?
  app_pid=""
}

wait_for_line() {
  local pattern=$1 seconds=$2 file=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

unset PORT

if [ "$mode" = no-display ]; then
  unset DISPLAY
  timeout 60 "$exe" >"$work/stdout" 2>"$work/stderr"
  status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
    pass "no display: status $status"
  else
    fail "no display: status $status"
  fi
  if grep -q "cannot open the display" "$work/stderr"; then
    pass "no display: message on stderr"
  else
    fail "no display: no clear message on stderr: $(cat "$work/stderr")"
  fi
  exit $((failures > 0))
fi

if [ "$mode" = no-extension ]; then
  mkdir -p "$work/bare/bin"
  cp "$exe" "$work/bare/bin/"
  setsid "$work/bare/bin/$(basename "$exe")" >"$work/stdout" 2>"$work/stderr" &
  app_pid=$!
  app_group=$app_pid
  if wait_for_line "web process extension is missing" 30 "$work/stderr"; then
    pass "no extension: message on stderr"
  else
    fail "no extension: no message on stderr: $(cat "$work/stderr")"
  fi
  dialog=$(find_dialog)
  if [ -n "$dialog" ]; then
    pass "no extension: an error dialog"
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key --clearmodifiers Return
  else
    fail "no extension: no error dialog"
  fi
  if wait_for_exit; then
    app_group=""
    if [ "$status" -ne 0 ]; then
      pass "no extension: status $status"
    else
      fail "no extension: status 0"
    fi
  else
    fail "no extension: still running after the dialog"
  fi
  exit $((failures > 0))
fi

# The receiver's port comes from config/app.env beside the executable, so the
# program runs from a copy in the temporary folder.
port=$(free_port)
mkdir -p "$work/bin/config"
cp "$exe" "$work/bin/"
cp -r "$(dirname "$exe")/lumaxo-web-extensions" "$work/bin/"
if [ "$mode" = window ]; then
  # Records in memory only: this test sees the page say what a dead web
  # process lost (the end-to-end restart test has the store give them back).
  printf 'PORT=%s\nSTORE=off\n' "$port" >"$work/bin/config/app.env"
else
  # The store on (in the temporary HOME), so that the page can ask for a
  # batch again; its budget for records from the file.
  printf 'PORT=%s\nPAGE_MEMORY=64M\n' "$port" >"$work/bin/config/app.env"
fi
# A malformed user style sheet makes GTK log a warning at start.
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf 'window { colour-of-nothing: 1; }\n' >"$XDG_CONFIG_HOME/gtk-3.0/gtk.css"

# Line-buffered output (handed down to the web process) lets the test page's
# console lines arrive at once.
# shellcheck disable=SC2016  # the inner bash expands $1-$3
setsid bash -c 'exec stdbuf -oL "$1" >"$2" 2>"$3"' _ \
  "$work/bin/$(basename "$exe")" "$work/stdout" "$work/stderr" &
app_pid=$!
app_group=$app_pid

# Searched again and again rather than with --sync: a search gives up at once
# when some window goes away while it looks at it, as GTK's start-up windows do.
wid=""
# Up to a minute: on a loaded machine the first window can take that long.
for _ in $(seq 120); do
  wid=$(xdotool search --onlyvisible --name '^Lumaxo$' 2>/dev/null | head -n1) || true
  [ -n "$wid" ] && break
  sleep 0.5
done
if [ -z "$wid" ]; then
  fail "no window titled Lumaxo"
  cat "$work/stderr" >&2
  exit 1
fi
pass "window titled Lumaxo"

geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
if [ "$geometry" = "300x265" ]; then
  pass "window is 300x265"
else
  fail "window is $geometry, not 300x265"
fi
# Under load the hints may be set a moment after the window appears.
for _ in $(seq 20); do
  hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
  echo "$hints" | grep -q "maximum size" && break
  sleep 0.25
done
if echo "$hints" | grep -q "minimum size: 300 by 265" &&
  echo "$hints" | grep -q "maximum size: 300 by 265"; then
  pass "size hints fix 300x265"
else
  fail "size hints: $hints"
fi

first=$(head -n1 "$work/stderr")
if [[ "$first" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})\ .\[34m\ \ INFO.\[0m\ \[Lumaxo\ Version\]\ 1\.0\.0$ ]]; then
  pass "first diagnostic line is the version line"
else
  fail "first diagnostic line: $first"
fi
if grep -aE 'INFO.*Gtk-WARNING.*stdlog.\[0m=true$' "$work/stderr" >/dev/null; then
  pass "toolkit warning captured as INFO with stdlog=true"
else
  fail "no captured toolkit warning in: $(cat "$work/stderr")"
fi

if [ "$mode" = bridge ]; then
  expect() {
    if wait_for_line "$1" 20 "$work/stdout"; then
      pass "$2"
    else
      fail "$2 (wanted /$1/)"
    fi
  }
  # Says whether a window of the program of the given type (DIALOG,
  # POPUP_MENU) is showing.
  showing() {
    local w
    for w in $(xdotool search --onlyvisible --class lumaxo 2>/dev/null); do
      xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q "_NET_WM_WINDOW_TYPE_$1" && return 0
    done
    return 1
  }
  # Sends one record for job-7 to the receiver.
  send_record() {
    local today zone
    today=$(date +%Y-%m-%d)
    zone=$(date +%:z)
    for _ in $(seq 50); do
      { exec 6<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && break
      sleep 0.1
    done
    printf '<6> %sT10:00:00%s host app[1]: [job-7][svc] %s\n' "$today" "$zone" "$1" >&6
    exec 6>&-
  }
  expect '^RESULT inline-script blocked$' "inline script refused by the security policy"
  # The page starts the receiver twice, as a page signed in again does: the
  # second call finds it running and resolves at once, with no dialog.
  expect '^RESULT RunDebugger resolved undefined$' "a second receiver start resolves at once"
  if showing DIALOG; then
    fail "a dialog after the second receiver start"
  else
    pass "no dialog after the second receiver start"
  fi
  wait_for_line "Debugger Start - port $port" 10 "$work/stderr" || fail "receiver not started"
  starts=$(grep -c "Debugger Start - port" "$work/stderr")
  if [ "$starts" -eq 1 ]; then
    pass "the receiver started once"
  else
    fail "the receiver started $starts times"
  fi
  expect "^RESULT ListenPort number $port\$" "the page is told the receiver's port as a number"
  expect '^RESULT SaveLogData refused true App\.SaveLogData takes 2 arguments, got 1$' \
    "a call with one argument too few is refused"
  expect '^RESULT loadLogData refused unknown method: App\.loadLogData$' "an unbound method is refused"
  grep -q "^RESULT SaveLogData resolved" "$work/stdout" && fail "refused call ran"

  # The text the page copies is on the desktop's clipboard for other programs.
  expect '^RESULT CopyText resolved$' "a copy resolves"
  # (xclip reads the selection as any other program pastes it.)
  clip=$(timeout 10 xclip -o -selection clipboard 2>&1)
  if [ "$clip" = "copied by the probe ✓" ]; then
    pass "the copied text is on the clipboard"
  else
    fail "the clipboard holds \"$clip\""
  fi

  # A record sent to the receiver that the page started reaches the page; the
  # page then tries every navigation it can, and stays with its record.
  expect '^RESULT StoreSettings \{"stored":true,"pageMemory":67108864\}$' \
    "the page is told that the store is on and its budget for records (PAGE_MEMORY)"
  send_record "héllo from the test"
  expect '^EVENT addLogData records=1 jobId=job-7 data="héllo from the test' \
    "an emitted event reaches the page"
  expect '^EVENT batch number=1 flags=2$' "the first batch is number 1, stored"
  # The page asks for it again (and for a number there is none of): it comes
  # back under its number, flagged as asked for again, before the call
  # resolves.
  expect '^EVENT again number=1 flags=3 data="héllo from the test' \
    "a batch asked for again reaches the page again under its number"
  expect '^RESULT FetchBatches \{"sent":1,"missing":\[99\]\}$' \
    "the fetch says what was sent and what is missing"
  expect '^RESULT navigation stayed lumaxo://app/ received 1 record\(s\)$' \
    "no navigation leaves the page (a link, its own address, reload, history, a new window)"

  # A right click reaches the page, and WebKit's own menu (Back, Forward,
  # Stop, Reload) does not open.
  xdotool mousemove --window "$wid" 150 150 click 3
  expect '^EVENT contextmenu$' "a right click reaches the page"
  menu=""
  for _ in $(seq 10); do
    showing POPUP_MENU && menu=yes && break
    sleep 0.2
  done
  if [ -n "$menu" ]; then
    fail "a context menu opened on a right click"
    [ -n "$artifacts" ] && mkdir -p "$artifacts" && import -window root "$artifacts/desktop-context-menu.png" 2>/dev/null
    xdotool key --clearmodifiers Escape
  else
    pass "no context menu on a right click"
  fi

  # Reload keys in the page, then one more record: the same document counts
  # it as its second.
  xdotool windowfocus --sync "$wid" 2>/dev/null
  xdotool mousemove --window "$wid" 150 150 click 1
  xdotool key --clearmodifiers F5 ctrl+r ctrl+shift+r alt+Left BackSpace
  send_record "after the reload keys"
  expect '^EVENT addLogData records=1 jobId=job-7 data="after the reload keys" continues=false total=2$' \
    "reload keys leave the page and its records in place"
  expect '^EVENT batch number=2 flags=2$' "the next batch is number 2"
  loads=$(grep -c '^RESULT page start' "$work/stdout")
  if [ "$loads" -eq 1 ]; then
    pass "the page loaded once"
  else
    fail "the page loaded $loads times"
  fi
fi

if [ -n "$artifacts" ]; then
  # Wait until the page has painted more than a blank background.
  mkdir -p "$artifacts"
  shot="$artifacts/desktop-$mode.png"
  colours=0
  for _ in $(seq 60); do
    import -window "$wid" "$shot" 2>/dev/null &&
      colours=$(convert "$shot" -format %k info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 20 ] && break
    sleep 0.5
  done
  if [ "${colours:-0}" -gt 20 ]; then
    pass "screenshot $shot"
  else
    fail "no painted page in $shot"
  fi
fi

if [ "$mode" = window ]; then
  # The web process dies: the program logs an Error, keeps its window and
  # loads the page again, and a dialog tells the user.
  # Killed only once its page runs: a web process that dies before the first
  # page has loaded is a start-up failure, which ends the program.
  # The painted sign-in form may come before the load has finished (the font
  # still on its way), and nothing outside the program tells when it has: give
  # it a few seconds.
  sleep 3
  web=$(pgrep -f WebKitWebProcess -P "$(pgrep -d, -s "$app_group")" | head -n1)
  if [ -z "$web" ]; then
    fail "no web process found"
  else
    kill -9 "$web"
    if wait_for_line 'ERROR.*the web view stopped unexpectedly; the page is loaded again' 20 \
      "$work/stderr"; then
      pass "a dead web process is logged as an Error"
    else
      fail "no Error line for the dead web process"
    fi
    if kill -0 "$app_pid" 2>/dev/null; then
      pass "the program goes on"
    else
      fail "the program ended"
    fi
    dialog=$(find_dialog)
    if [ -n "$dialog" ]; then
      pass "a dialog says the view restarted"
      [ -n "$artifacts" ] && sleep 0.5 && import -window "$dialog" "$artifacts/desktop-restarted.png" 2>/dev/null
      xdotool windowfocus --sync "$dialog" 2>/dev/null
      xdotool key --clearmodifiers Return
    else
      fail "no dialog after the web process died"
    fi
    new_web=""
    for _ in $(seq 100); do
      new_web=$(pgrep -f WebKitWebProcess -P "$(pgrep -d, -s "$app_group")" | head -n1)
      [ -n "$new_web" ] && [ "$new_web" != "$web" ] && break
      sleep 0.2
    done
    if [ -n "$new_web" ] && [ "$new_web" != "$web" ]; then
      pass "a new web process shows the page"
    else
      fail "no new web process"
    fi
  fi
fi

# Ctrl+Q through the menu's accelerator, typed into the focused window.
xdotool windowfocus --sync "$wid" 2>/dev/null
xdotool key --clearmodifiers ctrl+q
if wait_for_exit; then
  if [ "$status" -eq 0 ]; then
    pass "Ctrl+Q ends with status 0"
  else
    fail "Ctrl+Q ended with status $status"
  fi
else
  fail "Ctrl+Q did not end the program"
fi

if ((failures > 0)); then
  echo "--- stdout" >&2
  cat "$work/stdout" >&2
  echo "--- stderr" >&2
  cat "$work/stderr" >&2
fi
exit $((failures > 0))
