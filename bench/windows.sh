#!/usr/bin/env bash
# Costs of the desktop backend, measured through the probe host on a real display:
#   - the median round trip of a small invoke from a page (target: at most 0.5 ms);
#   - the time to deliver a 2 MiB bytes reply against reading the same bytes from memory;
#   - resident memory (PSS of the whole process tree: UI, web and network processes) with the
#     three windows idle, against one window alone (target: at most 1.3 x).
# Inside the end-to-end rig it uses the rig's display and bus, else it brings up its own.
# Prints figures; not part of the tests' pass or fail.
set -u

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/tests/e2e/own_session.sh"
velk_own_session "$REPO/bench/windows.sh" "$@"

HOST="${PROBE_HOST:-$(ls -t "$REPO"/build/*/tools/probe-host/velk-probe-host 2> /dev/null | head -1)}"
if [ -z "$HOST" ] || [ ! -x "$HOST" ]; then
  echo "velk-probe-host is not built"
  exit 1
fi
work="$(mktemp -d /tmp/velk-bench-windows.XXXXXX)"
trap 'rm -rf "$work"' EXIT

wait_line() {  # file jq-filter seconds
  local line
  for _ in $(seq $(($3 * 10))); do
    line="$(sed -n 's/^PROBE //p' "$1" | jq -c "select($2)" 2> /dev/null | head -1)"
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

tree() {  # pid: the pid and all its descendants
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do tree "$child"; done
}

pss_kb() {  # pid: summed PSS of the tree, in kB
  local total=0 pid kb
  for pid in $(tree "$1"); do
    kb="$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup" 2> /dev/null)"
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

# Starts the host, waits for its pages, lets it settle, samples PSS three times; prints "kB processes".
idle_pss() {  # args...
  local out="$work/idle.out" pid a b c
  "$HOST" "$@" > "$out" 2> "$work/idle.err" &
  pid=$!
  wait_line "$out" '.loaded and .window == "pet"' 30 > /dev/null || { echo "0 0"; kill "$pid"; return; }
  sleep 5
  a="$(pss_kb "$pid")"; sleep 1; b="$(pss_kb "$pid")"; sleep 1; c="$(pss_kb "$pid")"
  echo "$(median3 "$a" "$b" "$c") $(tree "$pid" | wc -l)"
  kill -TERM "$pid"
  wait "$pid" 2> /dev/null
}

"$HOST" --bench > "$work/bench.out" 2> "$work/bench.err" &
pid=$!
if line="$(wait_line "$work/bench.out" '.bench' 120)"; then
  invoke="$(jq -r .bench.invokeMedianMs <<< "$line")"
  bytes="$(jq -r .bench.bytesMedianMs <<< "$line")"
  memory="$(jq -r .bench.memoryMedianMs <<< "$line")"
  echo "invoke round trip, $(jq -r .bench.rounds <<< "$line") calls, median of the batch means: $invoke ms (target <= 0.5 ms)"
  echo "2 MiB bytes reply, median of 5 batches of 4: $bytes ms; reading the same bytes from memory: $memory ms;" \
    "ratio $(awk -v a="$bytes" -v b="$memory" 'BEGIN{ if (b > 0) printf "%.1f", a / b; else print "n/a" }')"
else
  echo "the bench page reported nothing: $(tail -3 "$work/bench.err")"
fi
kill -TERM "$pid" 2> /dev/null
wait "$pid" 2> /dev/null

read -r three three_procs <<< "$(idle_pss)"
read -r one one_procs <<< "$(idle_pss --one-window)"
echo "PSS idle, three windows: $((three / 1024)) MB in $three_procs processes"
echo "PSS idle, one window: $((one / 1024)) MB in $one_procs processes"
echo "three windows / one window: $(awk -v a="$three" -v b="$one" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }') (target <= 1.3)"
