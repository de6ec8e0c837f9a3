#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration,
# page in Chromium, desktop under Xvfb). Test artefacts land in test-artifacts/.
# Then the GoogleTest executables once more, built under AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset of CMakePresets.json, in
# build-asan/). The command fails when either run fails; the second runs
# even when the first failed, so that one run tells both.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${LUMAXO_BUILD_DIR:-$here/build}"
mkdir -p "$here/test-artifacts"
cd "$build"
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 900 || status=$?

echo "== The GoogleTest executables under ASan and UBSan (build-asan/)"
cd "$here"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)" || status=$?
exit "$status"
