#!/usr/bin/env bash
# The concurrency tests (lock order, sign-outs from many threads, the generation watch, the
# subscribed pet, racing first calls, main-thread hand-over) under ThreadSanitizer. Ends with
# "N passed, N failed, N skipped".
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

dir="$REPO/build/native-tsan"
# program:filter
suites=(
  "test_auth:Credential.RacingFirstCallsSetUpOnce"
  "test_pets:Logout.*:PetsGeneration.*:PetStore.*"
  "test_tray:TrayMenu.Rebuild*"
  "test_ws:*Watch*:*Generation*:Channel.*SignsOut*:Channel.NotSignedInEndKeepsThePetOfAStartInProgress:Channel.ConcurrentStarts*"
)

# Asio's atomic_thread_fence draws g++'s -Wtsan warning, and coroutine frames a false
# -Wmismatched-new-delete under the sanitizer; -Werror would turn both into errors.
cmake -S "$REPO/native" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=thread -DVELK_DESKTOP=OFF -DVELK_TESTS=ON "-DCMAKE_CXX_FLAGS=-Wno-tsan -Wno-mismatched-new-delete" >/dev/null
passed=0
failed=0
skipped=0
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
  # Every pattern of the filter has to name at least one test: a renamed test must not drop out
  # of the run unseen. What the whole filter lists is what the run has to report.
  listed=0
  missing=0
  IFS=: read -r -a patterns <<<"$filter"
  for pattern in "${patterns[@]}"; do
    n=$("$dir/tests/$program" --gtest_list_tests --gtest_filter="$pattern" 2>/dev/null | grep -c '^  ' || true)
    if [ "$n" -eq 0 ]; then
      echo "$program: no test matches $pattern"
      missing=$((missing + 1))
    fi
  done
  listed=$("$dir/tests/$program" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -c '^  ' || true)
  rc=0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    timeout 300 "$dir/tests/$program" --gtest_filter="$filter" >"$log" 2>&1 || rc=$?
  p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  f=$(grep -oE '^\[  FAILED  \] [0-9]+ test' "$log" | grep -oE '[0-9]+' || echo 0)
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi  # a race report ends the program early
  sk=$(grep -oE '^\[  SKIPPED \] [0-9]+ test' "$log" | grep -oE '[0-9]+' || echo 0)
  # Each skipped test with the reason GoogleTest printed between "file:line: Skipped" and its end.
  awk '/: Skipped$/ { reason = ""; grab = 1; next }
       /^\[  SKIPPED \] [A-Za-z_].* \([0-9]+ ms\)$/ { sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, "");
         print "skipped: " $0 ": " (reason == "" ? "no reason given" : reason); grab = 0; next }
       grab { reason = reason (reason == "" ? "" : " / ") $0 }' "$log"
  # Fewer results than tests listed (a run cut short) counts as failed.
  if [ $((p + f + sk)) -lt "$listed" ] && [ "$f" -eq 0 ]; then f=$((listed - p - sk)); fi
  f=$((f + missing))
  echo "$program ($filter): $p passed, $f failed, $sk skipped of $listed listed"
  [ "$rc" -eq 0 ] || grep -E 'WARNING: ThreadSanitizer|FAILED' "$log" | head -5 || true
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + sk))
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
