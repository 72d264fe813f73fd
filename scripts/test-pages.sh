#!/usr/bin/env bash
# Runs the page tests: the embedded setup and Settings pages in headless
# Chromium (Debian's /usr/bin/chromium) against a fake page API, with Node's
# own test runner. Installs the test project's one package (playwright-core)
# from its lock file first. Screenshots and accessibility dumps go to
# <build>/artifacts/pages/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/tests/pages"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export GLIMWADE_BUILD_DIR=${GLIMWADE_BUILD_DIR:-$root/build}
jobs=()
# Node 20.10 and later take the number of test files run at once.
if node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=10)?0:1)'; then
  jobs=(--test-concurrency="${GLIMWADE_PAGE_TEST_JOBS:-4}")
fi
exec node --test "${jobs[@]}" "$@" ./*.test.mjs
