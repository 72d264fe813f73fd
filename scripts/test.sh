#!/usr/bin/env bash
# Sets up, builds and runs every test (labels unit, process, keyring, gui).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "${GLIMWADE_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"$(nproc)" "$@"
