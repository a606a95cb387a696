# Helpers for the end-to-end checks; source it from a check_*.sh that the rig runs.
set -euo pipefail

# wait_for_line FILE REGEX [SECONDS]: waits until a line of FILE matches; prints that line.
wait_for_line() {
  local file="$1" pattern="$2" limit="${3:-15}" line
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -le "$deadline" ]; do
    line=$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then printf '%s\n' "$line"; return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for /$pattern/ in $file" >&2
  tail -20 "$file" >&2 || true
  return 1
}

# count_lines FILE REGEX: how many lines match.
count_lines() { grep -E -c -- "$2" "$1" 2>/dev/null || true; }

# screenshot NAME: the whole screen as NAME.png in the screenshots folder.
screenshot() {
  import -window root "$E2E_SHOTS/$1.png" 2>/dev/null || echo "screenshot $1 failed" >&2
}

FAILURES=0
# expect DESCRIPTION COMMAND...: runs the command; reports and counts a failure.
expect() {
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; FAILURES=$((FAILURES + 1)); fi
}

# json_get JSON JQ-LIKE-PATH: a value of a JSON text, read with node (installed for the front end).
json_get() {
  node -e 'const v=JSON.parse(process.argv[1]);const r=new Function("v","return v"+process.argv[2])(v);console.log(typeof r==="string"?r:JSON.stringify(r))' "$1" "$2"
}

# finish: the check's exit status.
finish() {
  if [ "$FAILURES" -eq 0 ]; then echo "all expectations met"; exit 0; fi
  echo "$FAILURES expectation(s) failed"; exit 1
}
