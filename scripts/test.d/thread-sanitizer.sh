#!/usr/bin/env bash
# The concurrency tests (lock order, sign-outs from many threads, the generation watch, racing
# first calls, main-thread hand-over) under ThreadSanitizer. Ends with "N passed, N failed".
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

dir="$REPO/build/native-tsan"
programs=(test_auth test_pets test_tray test_ws)
# program:filter
suites=(
  "test_auth:Credential.RacingFirstCallsSetUpOnce"
  "test_pets:Logout.*:PetsGeneration.*:PetStore.*"
  "test_tray:TrayMenu.Rebuild*"
  "test_ws:*Watch*:*Generation*"
)

cmake -S "$REPO/native" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=thread -DVELK_DESKTOP=OFF -DVELK_TESTS=ON >/dev/null
if ! cmake --build "$dir" -j "$JOBS" --target "${programs[@]}"; then
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
for suite in "${suites[@]}"; do
  program="${suite%%:*}"
  filter="${suite#*:}"
  log="$dir/tsan-$program.log"
  rc=0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    timeout 300 "$dir/tests/$program" --gtest_filter="$filter" >"$log" 2>&1 || rc=$?
  p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  f=$(grep -oE '^\[  FAILED  \] [0-9]+ test' "$log" | grep -oE '[0-9]+' || echo 0)
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi  # a race report ends the program early
  echo "$program ($filter): $p passed, $f failed"
  [ "$rc" -eq 0 ] || grep -E 'WARNING: ThreadSanitizer|FAILED' "$log" | head -5 || true
  passed=$((passed + p)); failed=$((failed + f))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
