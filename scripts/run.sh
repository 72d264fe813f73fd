#!/usr/bin/env bash
# Sets up, builds the application folder (no test programs: scripts/test.sh
# builds those) and starts the application from it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" app_folder
"$root/scripts/install-desktop-entry.sh" "${GLIMWADE_BUILD_DIR:-$root/build}/app/glimwade" || true
exec "${GLIMWADE_BUILD_DIR:-$root/build}/app/glimwade" "$@"
