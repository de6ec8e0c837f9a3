#!/usr/bin/env bash
# End-to-end benchmark: the real window under Xvfb, signed in by typing into
# the form, receives a pre-generated stream from lumaxo-send over several
# connections; beside it, lnav reads the same bytes from a pipe.
#
#   bench/e2e/run.sh [build folder]      (default: $LUMAXO_BUILD_DIR or build/)
#
# Needs lumaxo, lumaxo-send and lumaxo-login-service built in that folder, and
# Xvfb, xdotool, dbus-run-session and lnav on the machine.
#
# Lumaxo's time runs from the first byte sent until the page has stored the
# last record and painted it. The start is the receiver's first read in the
# diagnostic log (a read returns as soon as a byte is there; lumaxo-send loads
# its whole file before it connects, so its own start is too early). The end:
# with LUMAXO_REPORT_TIMING=1 the page logs "page stored records: N handler
# ms: M" after each painted frame, and the line that reaches the total ends
# the time. Peak memory is VmHWM of the UI process and of its WebKit web
# process. The processor time of both, by thread, shows where the time goes.
# lnav's time is `cat FILE... | lnav -n -q` with the format beside this
# script (lumaxo_wire.json), and `lnav -n -q FILE` over the same bytes in one
# file; a count query checks that the format takes every record.
#
# Settings (environment):
#   RECORDS      records in all (default 1000000), split evenly over
#   CONNECTIONS  connections (default 4)
#   SEND_ARGS    extra lumaxo-send options for generating the stream
#                (default "--large 0": about 107 bytes a record, 5% of
#                records of several lines)
#   WAIT_SECONDS how long to wait for the page after the last byte (default 600)
#   LOAD_MB      then Reset and Load Files of a log file of about this many MB
#                through the real dialog (default 200; 0 skips it): time from
#                the dialog's close to the last record painted
#   KEEP_WORK    when set, keep the work folder (diagnostic log, a screenshot)
#   PERF_RECORD  perf record options (e.g. "-F 2000 -g"): records the UI and
#                web processes from just before the first byte until the last
#                row is painted, into perf-app.data and perf-web.data in the
#                work folder, and the same for Load Files into perf-load-*.data
#                (implies KEEP_WORK)
#   STORE=off    the program keeps records in memory only (by default it
#                also writes every batch to its session on disk)
#   LUMAXO_WEB_HEAP=webkit  the program keeps WebKit's own allocator (the
#                baseline of the engine's heap figures in the README)
#   NO_LNAV      when set, Lumaxo alone: no lnav run and no ratio (for
#                comparing two builds of Lumaxo in alternating runs)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# On a private display with a session bus of its own, in a temporary HOME.
if [ -z "${LUMAXO_SESSION_DIR:-}" ]; then
  exec bash "$here/tests/support/private_session.sh" --screen 1920x1200 \
    bash "${BASH_SOURCE[0]}" "$@"
fi
build="$(cd "${1:-${LUMAXO_BUILD_DIR:-$here/build}}" && pwd)"
records=${RECORDS:-1000000}
connections=${CONNECTIONS:-4}
send_args=${SEND_ARGS:---large 0}
wait_seconds=${WAIT_SECONDS:-600}

exe="$build/lumaxo"
sender="$build/tools/lumaxo-send/lumaxo-send"
service="$build/tools/login-service/lumaxo-login-service"
for f in "$exe" "$sender" "$service"; do
  [ -x "$f" ] || { echo "e2e: $f is missing; build it first" >&2; exit 1; }
done
tools=(Xvfb xdotool dbus-run-session)
[ -n "${NO_LNAV:-}" ] || tools+=(lnav)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed" >&2; exit 1; }
done
if [ $((records % connections)) -ne 0 ]; then
  echo "e2e: RECORDS must be a multiple of CONNECTIONS" >&2
  exit 1
fi
per_connection=$((records / connections))

work=$(mktemp -d /tmp/lumaxo-e2e.XXXXXX)
app_group="" service_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  set +e  # a killed child's status is no failure of the run
  [ -n "$app_group" ] && kill -- "-$app_group" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  if [ -n "${KEEP_WORK:-}" ]; then echo "e2e: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
  echo "e2e: $*" >&2
  exit 1
}

now() { date +%s.%N; }
# Seconds since the epoch of a diagnostic log line ("2026-12-15 05:36:51.123456789+00:00 ...").
log_time() { date -d "$(cut -d' ' -f1-2 <<<"$1")" +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# A port nothing listens on, from a range the system does not hand out itself.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((30000 + RANDOM % 2000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
  fail "no free port found"
}

# ---- the stream, generated before anything is timed ----
stream="$work/stream.txt"
# shellcheck disable=SC2086  # SEND_ARGS is a list of options
"$sender" --output "$stream" --count "$per_connection" $send_args
stream_bytes=$(stat -c %s "$stream")
total_bytes=$((stream_bytes * connections))

# ---- the login service, on 127.0.0.1 ----
users="$work/users"
(umask 077 && printf 'bench:bench-password\n' >"$users")
"$service" --port 0 --users "$users" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/service.log" && break; sleep 0.05; done
login_port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/service.log")
[ -n "$login_port" ] || fail "the login service did not start: $(cat "$work/service.log")"

# ---- the program, copied beside a config of its own ----
receiver_port=$(free_port)
mkdir -p "$work/app/config"
cp "$exe" "$work/app/lumaxo"
# With the web process extension it loads from beside itself (a build from
# before the extension has none).
[ -d "$build/lumaxo-web-extensions" ] && cp -r "$build/lumaxo-web-extensions" "$work/app/"
cat >"$work/app/config/app.env" <<CONFIG
PORT=$receiver_port
LOGIN_URL=http://127.0.0.1:$login_port/api/v1/login
PUBLIC_IP_URL=http://127.0.0.1:$login_port/ip
CONFIG

log="$work/lumaxo.log"
# The session it stores goes into the work folder (STORE=off in the
# environment keeps records in memory only, for the figure without the store).
export XDG_STATE_HOME="$work/state"
# In a session of its own, so that cleanup also ends what it started.
# shellcheck disable=SC2016  # $$ is the inner shell's, which becomes lumaxo
LUMAXO_REPORT_TIMING=1 setsid \
  bash -c 'echo $$ >"$1"; exec "$2" 2>"$3"' _ "$work/app.pid" "$work/app/lumaxo" "$log" \
  >/dev/null 2>&1 &
app_group=$!
for _ in $(seq 100); do [ -s "$work/app.pid" ] && break; sleep 0.05; done
app_pid=$(cat "$work/app.pid")

# ---- sign in as a person would ----
# Searched again and again: a search gives up when a window goes away under it.
window=""
for _ in $(seq 40); do
  window=$(xdotool search --onlyvisible --name '^Lumaxo$' 2>/dev/null | head -n1) || true
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || fail "the window did not appear"
# The form is drawn once the page's modules have run; there is no signal for
# that outside the page, so wait for the web process and then a little more.
for _ in $(seq 100); do
  pgrep -P "$app_pid" -x WebKitWebProces >/dev/null && break
  sleep 0.1
done
sleep 3
eval "$(xdotool getwindowgeometry --shell "$window")"
# The first field (ID) sits near the top of the page, under the menu bar.
xdotool mousemove --window "$window" $((WIDTH / 2)) 60 click 1
sleep 0.3
xdotool type --delay 20 bench
xdotool key Tab
xdotool type --delay 20 bench-password
# On to the Login button, and press it.
xdotool key Tab
xdotool key Return
for _ in $(seq 200); do
  ss -Htln "sport = :$receiver_port" | grep -q . && break
  sleep 0.1
done
if ! ss -Htln "sport = :$receiver_port" | grep -q .; then
  [ -n "${KEEP_WORK:-}" ] && import -window root "$work/signin.png" 2>/dev/null
  fail "not signed in: the receiver does not listen on $receiver_port (log: $(tail -n 5 "$log"))"
fi
# The window grew on sign-in; bring all of it onto the screen so that every
# row is really painted.
xdotool windowmove "$window" 0 0
sleep 1

web_pid=$(pgrep -P "$app_pid" -x WebKitWebProces | head -n1)
[ -n "$web_pid" ] || fail "no web process under $app_pid"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
app_rss_before=$(rss_kb "$app_pid")
web_rss_before=$(rss_kb "$web_pid")
# Processor seconds (user + system) of a whole process, or of its main thread
# alone ("main"): where the time goes when the page lags behind the wire.
ticks=$(getconf CLK_TCK)
cpu_s() {
  local stat=/proc/$1/stat
  [ "${2:-}" = main ] && stat=/proc/$1/task/$1/stat
  # The name field may hold blanks; count fields after its closing ")".
  sed 's/^.*) //' "$stat" | awk -v t="$ticks" '{ printf "%.2f", ($12 + $13) / t }'
}
cpu_before=("$(cpu_s "$app_pid")" "$(cpu_s "$app_pid" main)" "$(cpu_s "$web_pid")" \
  "$(cpu_s "$web_pid" main)")
# Per thread: "tid name ticks" lines, to group by thread name afterwards.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    awk '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\) .*$/, "", name); gsub(/ /, "_", name)
           rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
           print FILENAME, name, f[12] + f[13] }' "$t/stat" 2>/dev/null
  done
}
threads "$app_pid" >"$work/threads-app-before"
threads "$web_pid" >"$work/threads-web-before"

# ---- Lumaxo: first byte sent .. last record stored and painted ----
perf_pids=()
if [ -n "${PERF_RECORD:-}" ]; then
  KEEP_WORK=1
  for p in app:$app_pid web:$web_pid; do
    # shellcheck disable=SC2086  # options, split on purpose
    perf record $PERF_RECORD -p "${p#*:}" -o "$work/perf-${p%%:*}.data" >/dev/null 2>&1 &
    perf_pids+=($!)
  done
  sleep 0.5  # perf attaches
fi
start=$(now)
"$sender" --port "$receiver_port" --connections "$connections" --file "$stream" \
  >"$work/send.log" 2>&1 || fail "lumaxo-send failed: $(cat "$work/send.log")"
sent=$(now)

last_report=""
last_count=-1
changed_at=$(now)
while :; do
  line=$(tail -c 4000000 "$log" | grep -a 'page stored records: ' | tail -n1 || true)
  count=$(sed -n 's/.*page stored records: \([0-9]*\).*/\1/p' <<<"$line")
  count=${count:-0}
  if [ "$count" != "$last_count" ]; then
    last_count=$count last_report=$line changed_at=$(now)
  fi
  [ "$count" -ge "$records" ] && break
  # Nothing new for a long while: report what the page has.
  if awk -v a="$changed_at" -v b="$(now)" -v w="$wait_seconds" 'BEGIN { exit !(b - a > w) }'; then
    break
  fi
  sleep 0.2
done
[ -n "$last_report" ] || fail "the page reported nothing (is the timing report built in?)"
painted=$(log_time "$last_report")
if [ ${#perf_pids[@]} -gt 0 ]; then
  kill -INT "${perf_pids[@]}" 2>/dev/null
  wait "${perf_pids[@]}" 2>/dev/null || true
fi
[ -n "${KEEP_WORK:-}" ] && import -window root "$work/painted.png" 2>/dev/null
app_hwm=$(hwm_kb "$app_pid")
cpu_after=("$(cpu_s "$app_pid")" "$(cpu_s "$app_pid" main)" "$(cpu_s "$web_pid")" \
  "$(cpu_s "$web_pid" main)")
threads "$app_pid" >"$work/threads-app-after"
threads "$web_pid" >"$work/threads-web-after"
web_hwm=$(hwm_kb "$web_pid")
first_received=$(log_time "$(grep -a -m1 'received length: ' "$log")")
# lumaxo-send loads the whole file before it connects; the first read, which
# returns as soon as a byte is there, marks the first byte sent.
first_byte=$first_received
last_received=$(log_time "$(grep -a 'received length: ' "$log" | tail -n1)")
reports=$(grep -a -c 'page stored records: ' "$log")
log_bytes=$(stat -c %s "$log")

# ---- Load Files: the dialog's close .. the last record painted ----
load_mb=${LOAD_MB:-200}
load_s="" load_records=0 load_count=0 load_web_cpu="" load_app_cpu="" load_web_hwm="" web_rss_reset=""
if [ "$load_mb" != 0 ]; then
  load_file="$work/big.json"
  load_records=$(python3 "$here/bench/e2e/make_log_file.py" "$load_file" "$load_mb")
  load_bytes=$(stat -c %s "$load_file")
  # File > Reset, then File > Load Files (F10 opens the menu).
  menu() {
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key F10
    sleep 0.5
    for _ in $(seq "$1"); do xdotool key Down; done
    xdotool key Return
  }
  menu 4
  # What the web process keeps once the records are gone: the page lets them
  # go at once, the engine's collector and allocator in their own time.
  sleep 3
  web_rss_reset=$(rss_kb "$web_pid")
  mark=$(grep -a -c '' "$log")
  load_cpu_before=("$(cpu_s "$app_pid")" "$(cpu_s "$web_pid")")
  menu 1
  dialog=""
  for _ in $(seq 100); do
    dialog=$(xdotool search --onlyvisible --name '^Load Log$' 2>/dev/null | head -n1) || true
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || fail "the Load Files dialog did not open"
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool key ctrl+l
  sleep 0.3
  xdotool type --delay 20 "$load_file"
  sleep 0.3
  load_perf=()
  if [ -n "${PERF_RECORD:-}" ]; then
    for p in app:$app_pid web:$web_pid; do
      # shellcheck disable=SC2086  # options, split on purpose
      perf record $PERF_RECORD -p "${p#*:}" -o "$work/perf-load-${p%%:*}.data" >/dev/null 2>&1 &
      load_perf+=($!)
    done
    sleep 0.5  # perf attaches
  fi
  xdotool key Return
  while xdotool search --onlyvisible --name '^Load Log$' >/dev/null 2>&1; do sleep 0.02; done
  closed=$(now)
  load_line=""
  for _ in $(seq $((wait_seconds * 10))); do
    load_line=$(tail -n +"$mark" "$log" | grep -a 'page stored records: ' | tail -n1 || true)
    load_count=$(sed -n 's/.*page stored records: \([0-9]*\).*/\1/p' <<<"$load_line")
    load_count=${load_count:-0}
    [ "$load_count" -ge "$load_records" ] && break
    sleep 0.1
  done
  if [ ${#load_perf[@]} -gt 0 ]; then
    kill -INT "${load_perf[@]}" 2>/dev/null
    wait "${load_perf[@]}" 2>/dev/null || true
  fi
  [ "$load_count" -ge "$load_records" ] || fail "Load Files: the page stored $load_count of $load_records records"
  [ -n "${KEEP_WORK:-}" ] && import -window root "$work/loaded.png" 2>/dev/null
  load_s=$(elapsed "$closed" "$(log_time "$load_line")")
  load_app_cpu=$(elapsed "${load_cpu_before[0]}" "$(cpu_s "$app_pid")")
  load_web_cpu=$(elapsed "${load_cpu_before[1]}" "$(cpu_s "$web_pid")")
  load_web_hwm=$(hwm_kb "$web_pid")
fi

kill -- "-$app_group" 2>/dev/null
wait "$app_group" 2>/dev/null || true
app_group=""

if [ -z "${NO_LNAV:-}" ]; then
# ---- lnav reading the same bytes from a pipe ----
lnav_home="$work/lnav-home"
mkdir -p "$lnav_home"
HOME=$lnav_home lnav -i "$here/bench/e2e/lumaxo_wire.json" >/dev/null 2>&1 ||
  fail "lnav did not take the format bench/e2e/lumaxo_wire.json"
files=()
for _ in $(seq "$connections"); do files+=("$stream"); done
lnav_start=$(now)
TIMEFORMAT='%U %S'
{ time (cat "${files[@]}" | HOME=$lnav_home lnav -n -q >/dev/null); } 2>"$work/lnav-cpu"
lnav_end=$(now)
# ... and the same bytes opened as one file.
cat "${files[@]}" >"$work/all.log"
lnav_file_start=$(now)
{ time (HOME=$lnav_home lnav -n -q "$work/all.log" >/dev/null); } 2>"$work/lnav-file-cpu"
lnav_file_end=$(now)
rm -f "$work/all.log"
# The format must really take the lines: count what lnav recognised.
lnav_count=$(cat "${files[@]}" | HOME=$lnav_home lnav -n -c ';SELECT count(*) FROM lumaxo_wire' |
  tail -n1 | tr -d ' ')

fi

lumaxo_s=$(elapsed "$first_byte" "$painted")
if [ -z "${NO_LNAV:-}" ]; then
  lnav_s=$(elapsed "$lnav_start" "$lnav_end")
  lnav_file_s=$(elapsed "$lnav_file_start" "$lnav_file_end")
  read -r lnav_user lnav_sys <"$work/lnav-cpu"
  read -r lnav_file_user lnav_file_sys <"$work/lnav-file-cpu"
fi
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }
row() { printf '%-46s %16s\n' "$1" "$2"; }
cpu_used() { elapsed "${cpu_before[$1]}" "${cpu_after[$1]}"; }
# Processor seconds by thread name over the timed stretch; threads that ended
# in it (the connection readers) show as the rest of the process total.
by_thread() {
  awk -v t="$ticks" -v total="$3" '
    FNR == NR { before[$1] = $3; next }
    { used[$2] += $3 - before[$1] }
    END {
      for (n in used) { if (used[n] > 0) printf "%.2f %s\n", used[n] / t, n; sum += used[n] }
      rest = total - sum / t
      if (rest > 0.005) printf "%.2f %s\n", rest, "(threads_ended_since)"
    }' "$1" "$2" | sort -rn | head -n 6 | awk '{ printf "%s%s %s s", sep, $2, $1; sep = ", " }'
}

printf '\nstream: %s records, %s MB (%s bytes a record) over %s connections\n' \
  "$records" "$(mb "$total_bytes")" "$((total_bytes / records))" "$connections"
row "measure" "value"
row "Lumaxo: records stored by the page" "$last_count"
row "Lumaxo: page reports (painted frames)" "$reports"
row "Lumaxo: page's own handler (store + view sync)" "$(sed -n 's/.*handler ms: \([0-9]*\).*/\1/p' <<<"$last_report" |
  awk '{ printf "%.3f s", $1 / 1000 }')"
row "Lumaxo: page's decoding of record batches" "$(sed -n 's/.*decode ms: \([0-9]*\).*/\1/p' <<<"$last_report" |
  awk '{ printf "%.3f s", $1 / 1000 }')"
row "lumaxo-send start .. first byte (file load)" "$(elapsed "$start" "$first_byte") s"
row "first byte .. lumaxo-send done" "$(elapsed "$first_byte" "$sent") s"
row "first byte .. last read logged" "$(elapsed "$first_byte" "$last_received") s"
row "first byte .. last row painted (Lumaxo)" "$lumaxo_s s"
row "Lumaxo: diagnostic log written" "$(mb "$log_bytes") MB"
row "Lumaxo UI process: CPU all threads / main" "$(cpu_used 0) / $(cpu_used 1) s"
row "WebKit web process: CPU all threads / main" "$(cpu_used 2) / $(cpu_used 3) s"
row "Lumaxo UI process: RSS signed in / peak" "$(mib "$app_rss_before") / $(mib "$app_hwm")"
row "WebKit web process: RSS signed in / peak" "$(mib "$web_rss_before") / $(mib "$web_hwm")"
if [ -n "$load_s" ]; then
  row "Load Files: file" "$(mb "$load_bytes") MB, $load_records records"
  row "Load Files: dialog closed .. last row painted" "$load_s s"
  row "Load Files: CPU UI / web process" "$load_app_cpu / $load_web_cpu s"
  row "WebKit web process: RSS 3 s after Reset" "$(mib "$web_rss_reset")"
  row "WebKit web process: peak after the load" "$(mib "$load_web_hwm")"
fi
if [ -z "${NO_LNAV:-}" ]; then
  row "lnav: records recognised by the format" "$lnav_count"
  row "lnav: cat FILE | lnav -n -q (Lumaxo's bytes)" "$lnav_s s"
  row "lnav: CPU user / system" "$lnav_user / $lnav_sys s"
  row "lnav: lnav -n -q FILE (the same bytes)" "$lnav_file_s s"
  row "lnav: CPU user / system (file)" "$lnav_file_user / $lnav_file_sys s"
  row "Lumaxo time / lnav time (pipe)" \
    "$(awk -v a="$lumaxo_s" -v b="$lnav_s" 'BEGIN { printf "%.2f", a / b }')"
  row "Lumaxo time / lnav time (file; target <= 1)" \
    "$(awk -v a="$lumaxo_s" -v b="$lnav_file_s" 'BEGIN { printf "%.2f", a / b }')"
fi
row "Lumaxo CPU, UI + web process" \
  "$(awk -v a="$(cpu_used 0)" -v b="$(cpu_used 2)" 'BEGIN { printf "%.2f s", a + b }')"
echo
echo "UI process CPU by thread:  $(by_thread "$work/threads-app-before" "$work/threads-app-after" "$(cpu_used 0)")"
echo "web process CPU by thread: $(by_thread "$work/threads-web-before" "$work/threads-web-after" "$(cpu_used 2)")"
echo "page reports (mm:ss.mmm in the log, records): $(grep -a 'page stored records: ' "$log" |
  sed 's/^[^ ]* [0-9]*:\([0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]\)[^ ]* .*page stored records: \([0-9]*\).*/\1 \2/' |
  awk '{ printf "%s%s %s", sep, $1, $2; sep = "; " }')"

status=0
[ "$last_count" -eq "$records" ] || { echo "e2e: the page stored $last_count of $records records" >&2; status=1; }
[ -n "${NO_LNAV:-}" ] || [ "$lnav_count" = "$records" ] || { echo "e2e: lnav recognised $lnav_count of $records records" >&2; status=1; }
exit $status
