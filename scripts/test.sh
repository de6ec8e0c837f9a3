#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration,
# page in Chromium, desktop under Xvfb). Test artefacts land in test-artifacts/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${LUMAXO_BUILD_DIR:-$here/build}"
mkdir -p "$here/test-artifacts"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900
