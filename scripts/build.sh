#!/usr/bin/env bash
# Configures and builds into build/ (or $GLIMWADE_BUILD_DIR): every target,
# or only the targets named as arguments (e.g. app_folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMWADE_BUILD_DIR:-$root/build}
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
