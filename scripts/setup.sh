#!/usr/bin/env bash
# Installs what building, running and testing Lumaxo needs on a Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build
  g++ cmake make pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev-bin
  libcurl4-openssl-dev libsimdjson-dev libcpp-httplib-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the sanitizers' runtimes for g++ 12 (the asan and tsan presets)
  libasan8 libubsan1 libtsan2
  # runtime of the web view, fonts (Hangul for the dialog texts)
  libwebkit2gtk-4.1-0 libgl1-mesa-dri fonts-dejavu-core fonts-nanum
  # tests: a real display, input, screenshots, a browser for the page
  xvfb xdotool xclip imagemagick x11-utils dbus dbus-x11 chromium python3 clang-format
  # the linters of the shell scripts and the Python drivers, and the C++
  # naming check (tests/lint)
  shellcheck flake8 clang-tidy
  nodejs npm
  # the Windows resource script check
  binutils-mingw-w64-x86-64 libxml2-utils file
  # the Debian package: its dependencies, its check, its manual pages
  dpkg-dev lintian man-db
  lnav  # the yardstick of the end-to-end benchmark (bench/e2e)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from elsewhere on the machine: a working node >= 18 is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -v '^$' || true)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/frontend/package-lock.json" ]; then
  if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules/.package-lock.json" ]; then
    (cd "$here/frontend" && npm ci --no-audit --no-fund)
  fi
fi
