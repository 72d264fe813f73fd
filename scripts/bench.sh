#!/usr/bin/env bash
# The performance bench: the shell against a bare WebKitGTK window of our own,
# on a private display and session bus, runs alternating. Not part of the
# test command: timings on a shared machine are no pass/fail matter.
#   scripts/bench.sh [runs (default 7)] [idle seconds (default 30)]
# GLIMWADE_BENCH_VARIANT="<probe options>" adds a third run to each pair.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMWADE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --build "$build" -j"$jobs" --target app_folder glimwade-bench-probe glimwade-bench
exec "$root/scripts/with-keyring" --display "$build/glimwade-bench" "$build/app" "$build/glimwade-bench-probe" \
  "$root/ui" "${1:-7}" "${2:-30}"
