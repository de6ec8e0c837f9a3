#!/usr/bin/env bash
# Installs what is missing, builds, starts the development login service on
# 127.0.0.1, points Lumaxo at it through config/app.env beside the executable,
# and runs Lumaxo. The service is stopped when Lumaxo exits.
#
# Sign in with ID "dev" and password "dev" (LUMAXO_DEV_USER / LUMAXO_DEV_PASSWORD
# change them; LUMAXO_LOGIN_PORT moves the service from port 8001).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${LUMAXO_BUILD_DIR:-$here/build}"
exe="$build/lumaxo"
service="$build/tools/login-service/lumaxo-login-service"
login_port="${LUMAXO_LOGIN_PORT:-8001}"

# The credentials go to the service through a file readable only by us, not
# its command line, where every user of the machine could read them.
users_file="$(mktemp)"
trap 'rm -f "$users_file"' EXIT
printf '%s:%s\n' "${LUMAXO_DEV_USER:-dev}" "${LUMAXO_DEV_PASSWORD:-dev}" >"$users_file"

service_log="$(mktemp)"
"$service" --port "$login_port" --users "$users_file" >"$service_log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; rm -f "$users_file" "$service_log"' EXIT

for _ in $(seq 50); do
  grep -q '^listening' "$service_log" && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$service_log" >&2
    echo "run: the login service did not start (is port $login_port in use?)" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^listening' "$service_log" || { echo "run: the login service did not answer" >&2; exit 1; }

config_dir="$(dirname "$exe")/config"
mkdir -p "$config_dir"
# The program lists the names it tries, in its order; those before app.env win.
config_names="$("$exe" --config-files)"
while IFS= read -r earlier; do
  [ "$earlier" = app.env ] && break
  if [ -e "$config_dir/$earlier" ]; then
    echo "run: $config_dir/$earlier is read before app.env; the login settings may not apply" >&2
  fi
done <<<"$config_names"
cat >"$config_dir/app.env" <<CONFIG
PORT=${PORT:-20716}
LOGIN_URL=http://127.0.0.1:$login_port/api/v1/login
PUBLIC_IP_URL=http://127.0.0.1:$login_port/ip
CONFIG

"$exe" "$@"
