#!/usr/bin/env bash
# Sets up, builds and starts the application from the assembled app folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/install-desktop-entry.sh" "${GLIMWADE_BUILD_DIR:-$root/build}/app/glimwade" || true
exec "${GLIMWADE_BUILD_DIR:-$root/build}/app/glimwade" "$@"
