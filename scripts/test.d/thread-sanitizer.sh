#!/usr/bin/env bash
# The concurrency tests (lock order, sign-outs from many threads, the generation watch, the
# subscribed pet, racing first calls, main-thread hand-over) under ThreadSanitizer. Ends with "N passed, N failed".
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

dir="$REPO/build/native-tsan"
# program:filter
suites=(
  "test_auth:Credential.RacingFirstCallsSetUpOnce"
  "test_pets:Logout.*:PetsGeneration.*:PetStore.*"
  "test_tray:TrayMenu.Rebuild*"
  "test_ws:*Watch*:*Generation*:Channel.*SignsOut*:Channel.NotSignedInEndKeepsThePetOfAStartInProgress"
)

# Asio's atomic_thread_fence draws g++'s -Wtsan warning, and coroutine frames a false
# -Wmismatched-new-delete under the sanitizer; -Werror would turn both into errors.
cmake -S "$REPO/native" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=thread -DVELK_DESKTOP=OFF -DVELK_TESTS=ON "-DCMAKE_CXX_FLAGS=-Wno-tsan -Wno-mismatched-new-delete" >/dev/null
passed=0
failed=0
for suite in "${suites[@]}"; do
  program="${suite%%:*}"
  filter="${suite#*:}"
  log="$dir/tsan-$program.log"
  if ! cmake --build "$dir" -j "$JOBS" --target "$program" >"$dir/build-$program.log" 2>&1; then
    echo "$program: build failed (see $dir/build-$program.log)"
    grep -m3 -E 'error|FAILED' "$dir/build-$program.log" || true
    failed=$((failed + 1))
    continue
  fi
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
