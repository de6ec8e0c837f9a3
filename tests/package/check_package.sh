#!/usr/bin/env bash
# Builds the Debian package from the build folder, looks inside it, runs
# lintian on it (an error, or a binary built without hardening, fails),
# unpacks it into a temporary root and runs the programs and reads their
# manual pages from there.
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

arch="$(dpkg --print-architecture)"
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb="$work/out/lumaxo_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb") in: $(ls "$work/out")"; exit 1; }

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lumaxo ] || problem "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || problem "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || problem "Architecture: $(field Architecture)"
[ "$(field Recommends)" = fonts-nanum ] || problem "Recommends: $(field Recommends)"
depends="$(field Depends)"
echo "Depends: $depends"
# Stated by hand: nothing links Mesa's drivers.
grep -Eq '(^|, )libgl1-mesa-dri( |,|$)' <<<"$depends" || problem "Depends lacks libgl1-mesa-dri"
# Found by dpkg-shlibdeps from what the programs link.
for lib in 'libc6 \(>= ' 'libwebkit2gtk-4\.1-0' 'libgtk-3-0' 'libcurl'; do
  grep -Eq "(^|, )$lib" <<<"$depends" || problem "Depends lacks ${lib//\\/}"
done

# The files, owned by root, the programs executable.
dpkg-deb -c "$deb" >"$work/contents"
for f in usr/bin/lumaxo usr/bin/lumaxo-send usr/bin/lumaxo-login-service \
  usr/share/applications/lumaxo.desktop \
  usr/share/icons/hicolor/16x16/apps/lumaxo.png usr/share/icons/hicolor/32x32/apps/lumaxo.png \
  usr/share/icons/hicolor/256x256/apps/lumaxo.png usr/share/icons/hicolor/scalable/apps/lumaxo.svg \
  usr/share/man/man1/lumaxo.1.gz usr/share/man/man1/lumaxo-send.1.gz \
  usr/share/man/man1/lumaxo-login-service.1.gz \
  usr/share/doc/lumaxo/copyright usr/share/doc/lumaxo/changelog.gz; do
  grep -Eq " \./$f\$" "$work/contents" || problem "not in the package: /$f"
done
awk '$2 != "root/root" { print "FAIL: not owned by root: " $0; bad = 1 } END { exit bad }' \
  "$work/contents" || fail=1
for p in lumaxo lumaxo-send lumaxo-login-service; do
  grep -Eq "^-rwxr-xr-x .* \./usr/bin/$p\$" "$work/contents" || problem "/usr/bin/$p is not 0755"
done

# lintian: errors fail, everything else is shown.
if ! command -v lintian >/dev/null; then
  problem "lintian is not installed (scripts/setup.sh installs it)"
else
  lintian_status=0
  lintian --fail-on error --display-info --allow-root "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
  cat "$work/lintian"
  if [ "$lintian_status" -ne 0 ] || grep -q '^E: ' "$work/lintian"; then
    problem "lintian reports errors (status $lintian_status)"
  fi
  # The build's hardening flags reach every binary.
  if grep -E '^[EWI]: .*hardening-' "$work/lintian"; then
    problem "lintian finds binaries built without hardening"
  fi
fi

# Installed into a temporary root: the programs start without a display.
root="$work/root"
dpkg -x "$deb" "$root"
grep -qx 'MimeType=application/json;' "$root/usr/share/applications/lumaxo.desktop" ||
  problem "desktop entry: no JSON MIME type"
got="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/lumaxo" --version)" ||
  problem "lumaxo --version failed"
[ "$got" = "lumaxo $version" ] || problem "lumaxo --version printed: $got"
"$root/usr/bin/lumaxo-send" --help >/dev/null 2>&1 || problem "lumaxo-send --help failed"
"$root/usr/bin/lumaxo-login-service" --help >/dev/null 2>&1 ||
  problem "lumaxo-login-service --help failed"

# Each manual page reads without a warning from man and has its sections.
for page in lumaxo lumaxo-send lumaxo-login-service; do
  file="$root/usr/share/man/man1/$page.1.gz"
  text="$(MANWIDTH=80 man -l -P cat "$file" 2>"$work/man.err")" || problem "man -l $page failed"
  [ ! -s "$work/man.err" ] || { problem "man -l $page:"; cat "$work/man.err"; }
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || problem "man --warnings $page: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION SETTINGS FILES EXAMPLES; do
    grep -q "^$section" <<<"$text" || problem "$page.1 has no $section section"
  done
  grep -q "^ *$page " <<<"$text" || problem "$page.1 does not name $page"
done

[ "$fail" -eq 0 ] && echo "package: lumaxo_${version}_${arch}.deb checked"
exit $fail
