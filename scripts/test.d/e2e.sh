#!/usr/bin/env bash
# End-to-end checks: every tests/e2e/check_*.sh is one test, run on its own rig (display, bus,
# keyring, tray host, home folder). Logs go to build/test-report/e2e/, screenshots to
# build/e2e/screenshots/. The last line is "N passed, N failed".
set -uo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
logs="$REPO/build/test-report/e2e"
mkdir -p "$logs"
# The checks of the real program use the development build (it talks to the stand-in service).
# shellcheck source=../lib.sh
source "$REPO/scripts/lib.sh"
set +e
build_dev_program "$REPO/build/dev" > "$logs/build-dev.log" 2>&1 || echo "the development build failed (log: build/test-report/e2e/build-dev.log)"
passed=0
failed=0
for check in "$REPO"/tests/e2e/check_*.sh; do
  [ -e "$check" ] || continue
  name="$(basename "$check" .sh)"
  if timeout 300 "$REPO/tests/e2e/rig.sh" "$check" > "$logs/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "passed: $name"
  elif mv "$logs/$name.log" "$logs/$name.first-try.log" &&
    timeout 300 "$REPO/tests/e2e/rig.sh" "$check" > "$logs/$name.log" 2>&1; then
    # Screenshot timing on a loaded machine can miss a frame; a check that fails twice is a fault.
    passed=$((passed + 1))
    echo "passed on the second try: $name (first try: build/test-report/e2e/$name.first-try.log)"
    grep -E '^FAILED|^FAIL|^rig:|timed out' "$logs/$name.first-try.log" | head -5 | sed 's/^/    first try: /'
  else
    failed=$((failed + 1))
    echo "FAILED: $name (log: build/test-report/e2e/$name.log)"
    grep -E '^FAILED|^rig:|timed out' "$logs/$name.log" | head -10 | sed 's/^/    /'
  fi
done
echo "$passed passed, $failed failed"
