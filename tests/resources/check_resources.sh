#!/usr/bin/env bash
# Compiles the Windows resource script with mingw-w64's windres, decompiles it
# again and checks what the Windows build will carry; checks that the manifest
# is well-formed XML with the settings the program declares.
set -euo pipefail
src="$1"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

x86_64-w64-mingw32-windres --preprocessor=cpp --preprocessor-arg=-xc \
  --preprocessor-arg=-DRC_INVOKED -I"$src" "$src/lumaxo.rc" -O coff -o "$out/res.o"
x86_64-w64-mingw32-windres -i "$out/res.o" -O rc -o "$out/res.rc"

fail=0
expect() {
  if ! grep -qF -- "$1" "$out/res.rc"; then echo "resource script lacks: $1"; fail=1; fi
}
expect 'FILEVERSION 1, 0, 0, 0'
expect 'VALUE "ProductVersion", "1.0.0"'
expect 'VALUE "ProductName", "Lumaxo"'
expect 'VALUE "FileDescription", "Lumaxo"'
expect 'VALUE "Translation", 0x0, 1200'  # 0x04B0, Unicode
expect 'BLOCK "000004B0"'
expect '/* RT_GROUP_ICON */'
expect '/* Type: 24'
# Two icon images, 32 x 32 and 16 x 16, 32 bits per pixel.
[ "$(grep -c '/\* RT_ICON \*/' "$out/res.rc")" -eq 2 ] || { echo "expected two icon images"; fail=1; }
file "$src/lumaxo.ico" | grep -q '32x32, 32 bits/pixel, 16x16, 32 bits/pixel' || { echo "icon sizes"; fail=1; }

m="$src/lumaxo.exe.manifest"
xmllint --noout "$m"
q() { xmllint --xpath "$1" "$m"; }
[ "$(q 'string(/*[local-name()="assembly"]/*[local-name()="assemblyIdentity"]/@version)')" = 1.0.0.0 ] || { echo "assembly version"; fail=1; }
[ "$(q 'count(//*[local-name()="supportedOS"])')" = 4 ] || { echo "supported systems"; fail=1; }
[ "$(q 'string(//*[local-name()="dpiAware"])')" = true ] || { echo "dpiAware"; fail=1; }
[ "$(q 'string(//*[local-name()="dpiAwareness"])')" = "permonitorv2,system" ] || { echo "dpiAwareness"; fail=1; }
[ "$(q 'string(//*[local-name()="requestedExecutionLevel"]/@level)')" = asInvoker ] || { echo "execution level"; fail=1; }
[ "$(q 'string(//*[local-name()="requestedExecutionLevel"]/@uiAccess)')" = false ] || { echo "uiAccess"; fail=1; }
[ "$(q 'string(//*[local-name()="dependentAssembly"]/*[local-name()="assemblyIdentity"]/@version)')" = 6.0.0.0 ] || { echo "common controls"; fail=1; }
exit $fail
