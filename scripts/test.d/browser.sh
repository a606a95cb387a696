#!/usr/bin/env bash
# The pages in headless Chromium (playwright-core, Debian's chromium) against a fake native side.
# Last line: "N passed, N failed".
set -uo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$REPO"
if ! npx vite build --logLevel warn; then
  echo "front-end build failed"
  echo "0 passed, 1 failed"
  exit 1
fi
node tests/browser/run.mjs
status=$?
# A crash before the summary still has to count as a failure.
exit $status
