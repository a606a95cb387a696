#!/usr/bin/env bash
# End-to-end checks: every tests/e2e/check_*.sh is one test, run on its own rig (display, bus,
# keyring, tray host, home folder). Logs go to build/test-report/e2e/ (a failed check's work
# folder to build/test-report/e2e/<check>/), screenshots to build/e2e/screenshots/. Before the last line, one "retried: NAME ..." line for each check that
# passed only on its second try; the last line is "N passed, N failed".
set -uo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
logs="$REPO/build/test-report/e2e"
mkdir -p "$logs"
# The checks of the real program use the development build (it talks to the stand-in service).
# shellcheck source=../lib.sh
source "$REPO/scripts/lib.sh"
set +e
passed=0
failed=0
retried=()
dev_build="$REPO/build/dev"
dev_stale=""
if ! build_dev_program "$dev_build" > "$logs/build-dev.log" 2>&1; then
  # ninja keeps the last good binary: the checks of the program must not run against it.
  failed=$((failed + 1))
  dev_stale="the development build failed (log: build/test-report/e2e/build-dev.log)"
  echo "FAILED: $dev_stale"
  grep -m5 -E 'error|FAILED' "$logs/build-dev.log" | sed 's/^/    /'
fi

# stale_in BUILD_DIR: brings the tree's programs (as the rig and the checks find them) up to date
# and says why they cannot be run: none there, or their build fails, so that a binary ninja kept
# from an earlier build would be older than its sources. Prints nothing when they are current.
stale_in() {
  local dir="$1" programs log
  mapfile -t programs < <(find "$dir" -maxdepth 4 -type f \( -name 'velk-*' -o -name pet-service \) -perm -u+x \
    -not -path '*/CMakeFiles/*' -printf '%f\n' 2>/dev/null | sort -u)
  if [ ${#programs[@]} -eq 0 ]; then echo "no programs in ${dir#"$REPO"/}"; return; fi
  log="$logs/programs-$(basename "$dir").log"
  cmake --build "$dir" -j "$JOBS" --target "${programs[@]}" >> "$log" 2>&1 ||
    echo "the programs in ${dir#"$REPO"/} do not build, so they are older than their sources (log: ${log#"$REPO"/})"
}
# uses_dev_build CHECK: the check, or a helper of tests/e2e/ that it names, runs the development build.
uses_dev_build() {
  local helper
  grep -q 'VELK_E2E_DEV_BUILD' "$1" && return 0
  for helper in $(grep -oE '[A-Za-z_]+\.sh' "$1" | sort -u); do
    [ -f "$REPO/tests/e2e/$helper" ] && grep -q 'VELK_E2E_DEV_BUILD' "$REPO/tests/e2e/$helper" && return 0
  done
  return 1
}
# keep_first_try_folder NAME: the work folder the rig kept from a failed first try moves aside,
# so that the second try's (kept only when it fails too) does not take its place.
keep_first_try_folder() {
  rm -rf "$logs/$1.first-try"
  if [ -d "$logs/$1" ]; then mv "$logs/$1" "$logs/$1.first-try"; fi
}
rig_stale=$(stale_in "${VELK_E2E_BUILD:-$REPO/build/native}")
[ -n "$dev_stale" ] || dev_stale=$(stale_in "$dev_build")

for check in "$REPO"/tests/e2e/check_*.sh; do
  [ -e "$check" ] || continue
  name="$(basename "$check" .sh)"
  # A check of the development program (VELK_E2E_DEV_BUILD) needs that build current as well.
  stale="$rig_stale"
  if [ -z "$stale" ] && uses_dev_build "$check"; then stale="$dev_stale"; fi
  if [ -n "$stale" ]; then
    failed=$((failed + 1))
    echo "FAILED: $name (not run: $stale)"
    continue
  fi
  if timeout 300 "$REPO/tests/e2e/rig.sh" "$check" > "$logs/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "passed: $name"
  elif mv "$logs/$name.log" "$logs/$name.first-try.log" && keep_first_try_folder "$name" &&
    timeout 300 "$REPO/tests/e2e/rig.sh" "$check" > "$logs/$name.log" 2>&1; then
    # A check that fails twice is a fault; one that needed the second try is named at the end.
    passed=$((passed + 1))
    retried+=("$name (first try: build/test-report/e2e/$name.first-try.log)")
    echo "passed on the second try: $name (first try: build/test-report/e2e/$name.first-try.log)"
    grep -E '^FAILED|^FAIL|^rig:|timed out' "$logs/$name.first-try.log" | head -5 | sed 's/^/    first try: /'
  else
    failed=$((failed + 1))
    echo "FAILED: $name (log: build/test-report/e2e/$name.log, work folder: build/test-report/e2e/$name/)"
    grep -E '^FAILED|^rig:|timed out' "$logs/$name.log" | head -10 | sed 's/^/    /'
  fi
done
for note in "${retried[@]}"; do echo "retried: $note"; done
echo "$passed passed, $failed failed"
