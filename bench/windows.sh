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

HOST="$(host_program velk-probe-host "${PROBE_HOST:-}")"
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

source "$REPO/bench/lib/tree.sh"

median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

# Starts the host, waits for its pages, lets it settle and samples it; prints "pss-kB rss-kB processes".
idle_memory() {  # args...
  local out="$work/idle.out" pid
  "$HOST" "$@" > "$out" 2> "$work/idle.err" &
  pid=$!
  wait_line "$out" '.loaded and .window == "pet"' 30 > /dev/null || { echo "0 0 0"; kill "$pid"; return; }
  sleep 5
  echo "$(tree_memory_kib "$pid" Pss) $(tree_memory_kib "$pid" Rss) $(tree "$pid" | wc -l)"
  kill -TERM "$pid"
  wait "$pid" 2> /dev/null
}

"$HOST" --bench > "$work/bench.out" 2> "$work/bench.err" &
pid=$!
if line="$(wait_line "$work/bench.out" '.bench' 120)"; then
  invoke="$(jq -r '.bench.invokeMedianMs * 100 | round / 100' <<< "$line")"
  bytes="$(jq -r '.bench.bytesMedianMs * 100 | round / 100' <<< "$line")"
  memory="$(jq -r '.bench.memoryMedianMs * 100 | round / 100' <<< "$line")"
  echo "invoke round trip, $(jq -r .bench.rounds <<< "$line") calls, median of the batch means: $invoke ms (target <= 0.5 ms)"
  echo "2 MiB bytes reply, median of 5 batches of 4: $bytes ms; reading the same bytes from memory: $memory ms;" \
    "ratio $(awk -v a="$bytes" -v b="$memory" 'BEGIN{ if (b > 0) printf "%.1f", a / b; else print "n/a" }')"
else
  echo "the bench page reported nothing: $(tail -3 "$work/bench.err")"
fi
kill -TERM "$pid" 2> /dev/null
wait "$pid" 2> /dev/null

# PSS shares pages with every other process that maps the same libraries, so it moves with
# what else runs on the machine: three alternating runs each, medians, and RSS beside it.
three_pss=(); three_rss=(); one_pss=(); one_rss=()
for _ in 1 2 3; do
  read -r p r three_procs <<< "$(idle_memory --idle)"; three_pss+=("$p"); three_rss+=("$r")
  read -r p r one_procs <<< "$(idle_memory --idle --one-window)"; one_pss+=("$p"); one_rss+=("$r")
done
three="$(median3 "${three_pss[@]}")"; one="$(median3 "${one_pss[@]}")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "PSS idle, three windows: $((three / 1024)) MB in $three_procs processes (RSS $(( $(median3 "${three_rss[@]}") / 1024 )) MB)"
echo "PSS idle, one window: $((one / 1024)) MB in $one_procs processes (RSS $(( $(median3 "${one_rss[@]}") / 1024 )) MB)"
echo "three windows / one window: PSS $(ratio "$three" "$one") (target <= 1.3), RSS $(ratio "$(median3 "${three_rss[@]}")" "$(median3 "${one_rss[@]}")")"
