#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that a Debian desktop
# finds what it needs there, and that the installed program tells its version.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for f in bin/lumaxo bin/lumaxo-login-service bin/lumaxo-send \
  share/applications/lumaxo.desktop \
  share/icons/hicolor/16x16/apps/lumaxo.png share/icons/hicolor/32x32/apps/lumaxo.png \
  share/icons/hicolor/256x256/apps/lumaxo.png share/icons/hicolor/scalable/apps/lumaxo.svg; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; fail=1; }
done
[ -x "$prefix/bin/lumaxo" ] || { echo "lumaxo is not executable"; fail=1; }

desktop="$prefix/share/applications/lumaxo.desktop"
grep -qx 'Name=Lumaxo' "$desktop" || { echo "desktop entry name"; fail=1; }
grep -qx 'Exec=lumaxo %F' "$desktop" || { echo "desktop entry command"; fail=1; }
grep -qx 'Icon=lumaxo' "$desktop" || { echo "desktop entry icon"; fail=1; }

version="$("$prefix/bin/lumaxo" --version)"
[ "$version" = "lumaxo 1.0.0" ] || { echo "lumaxo --version printed: $version"; fail=1; }
exit $fail
