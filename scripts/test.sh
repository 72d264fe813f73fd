#!/usr/bin/env bash
# Sets up, builds and runs every test: the CTest labels (unit, process,
# keyring, gui), then the page tests in headless Chromium. Arguments go to
# ctest (e.g. -L unit); with a label filter the page tests are skipped
# unless GLIMWADE_PAGE_TESTS=1. Ends with one summary line and fails when
# either part failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" || exit 1
"$root/scripts/build.sh" || exit 1
build=${GLIMWADE_BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")
ctest_rc=$?
pages_rc=skipped
if [ $# -eq 0 ] || [ "${GLIMWADE_PAGE_TESTS:-0}" = 1 ]; then
  GLIMWADE_BUILD_DIR="$build" "$root/scripts/test-pages.sh"
  pages_rc=$?
fi
if [ "$ctest_rc" -eq 0 ] && { [ "$pages_rc" = skipped ] || [ "$pages_rc" -eq 0 ]; }; then
  echo "test.sh: PASSED (ctest: passed; page tests: $([ "$pages_rc" = skipped ] && echo skipped || echo passed))"
  exit 0
fi
echo "test.sh: FAILED (ctest: $([ "$ctest_rc" -eq 0 ] && echo passed || echo "failed, exit $ctest_rc"); page tests: $([ "$pages_rc" = skipped ] && echo skipped || { [ "$pages_rc" -eq 0 ] && echo passed || echo "failed, exit $pages_rc"; }))"
exit 1
