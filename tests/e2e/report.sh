# How a check reports: each expectation met or failed, with what was seen when it failed, and
# the check's exit status at the end. lib.sh sources this file, and so do the checks that run
# on their own beside lib.sh (check_stage.sh, check_windows.sh). A check that must stop what it
# started does so in its EXIT trap: finish exits.

PASSES=0
FAILURES=0
# pass WHAT / fail WHAT [WHAT-WAS-SEEN]: one expectation met, or failed.
pass() { echo "ok: $1"; PASSES=$((PASSES + 1)); }
fail() { echo "FAILED: $1${2:+: $2}"; FAILURES=$((FAILURES + 1)); }

# expect DESCRIPTION COMMAND...: runs the command; a failure names the command as it ran, so
# that what a comparison got stands beside what it wanted.
expect() {
  local what="$1" ran; shift
  if "$@"; then pass "$what"; else ran="$(printf '%q ' "$@")"; fail "$what" "failed: ${ran% }"; fi
}

# check DESCRIPTION GOT WANTED: the two values are the same.
check() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected '$3', got '$2'"; fi; }

# finish: "N passed, N failed", and the check's exit status.
finish() {
  echo "$PASSES passed, $FAILURES failed"
  if [ "$FAILURES" -eq 0 ]; then exit 0; fi
  exit 1
}
