# Waiting on a condition, never on a clock: what the checks poll with a deadline.

# until_ok SECONDS COMMAND...: runs the command every 0.1 s until it succeeds or time is up.
until_ok() {
  local limit="$1"; shift
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -le "$deadline" ]; do "$@" && return 0; sleep 0.1; done
  return 1
}

# settled SECONDS EXPECTED COMMAND...: runs the command every 0.1 s until it prints EXPECTED or
# time is up; prints what it printed last, so that a check compares the settled value.
settled() {
  local limit="$1" want="$2" got=""; shift 2
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -le "$deadline" ]; do
    got="$("$@" 2>/dev/null)"
    [ "$got" = "$want" ] && break
    sleep 0.1
  done
  printf '%s\n' "$got"
}
