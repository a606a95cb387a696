#!/usr/bin/env bash
# All-day memory: the program (development build, demo account, behaviour engine off) shown a
# clip push every VELK_SOAK_PUSH_SECONDS (1.5) that alternates two clips, for VELK_SOAK_MINUTES
# (30). Every VELK_SOAK_SAMPLE_SECONDS (30) it prints the tree's PSS, each process's PSS, the
# native process's open files and threads; at the end the slope of the tree's PSS and of its
# private memory over the last half of the run, in MiB per 10 minutes (a straight-line fit). PSS
# moves whenever other programs on the machine map or drop the same libraries; the private
# memory does not, so on a shared machine its slope is the one that tells growth. Runs inside the
# end-to-end rig.
# Prints figures; not part of the tests' pass or fail.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/bench/lib/dev_rig.sh"
in_dev_rig "soak bench" "$REPO/bench/soak.sh"
source "$REPO/tests/e2e/lib.sh"
source "$REPO/scripts/demo/service.sh"
source "$REPO/bench/lib/tree.sh"
minutes="${VELK_SOAK_MINUTES:-30}"
every="${VELK_SOAK_PUSH_SECONDS:-1.5}"
sample="${VELK_SOAK_SAMPLE_SECONDS:-30}"
trap stop_demo_service EXIT
start_demo_service "$E2E_BIN" "$E2E_WORK/demo" > /dev/null
behaviour_engine_off
store_bench_credential

"$E2E_BIN/velk-orrin" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
program=$!
sleep 10

pusher() {
  local n=0 clip
  while :; do
    clip=mochi-walk
    [ $((n % 2)) = 1 ] && clip=mochi-idle
    demo_admin POST /__admin/push/send "$(jq -cn --arg d "{\"data\":{\"petId\":7,\"generatedVideoUrl\":\"$DEMO_API/clips/$clip.mp4\"}}" '{data:$d}')" || true
    n=$((n + 1))
    echo "$n" > "$E2E_WORK/pushes"
    sleep "$every"
  done
}
pusher &
pushing=$!
trap 'kill "$pushing" 2> /dev/null || true; stop_demo_service' EXIT

echo "soak: a push every ${every} s for ${minutes} min, samples every ${sample} s; machine load: $(uptime | sed 's/.*load average: //')"
start=$SECONDS
samples="$E2E_WORK/samples"
: > "$samples"
while :; do
  t=$((SECONDS - start))
  total="$(tree_pss_kib "$program")" private="$(tree_private_kib "$program")" each=""
  for pid in $(tree "$program"); do
    kb="$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2> /dev/null)"
    each="$each $(cat "/proc/$pid/comm" 2> /dev/null)=$((${kb:-0} / 1024))"
  done
  files="$(ls "/proc/$program/fd" 2> /dev/null | wc -l)"
  threads="$(awk '/^Threads:/{print $2}' "/proc/$program/status" 2> /dev/null)"
  echo "$t $total $private" >> "$samples"
  printf '%5d s  pushes %4s  tree PSS %4d MiB (%s ), private %4d MiB  native: %s open files, %s threads\n' \
    "$t" "$(cat "$E2E_WORK/pushes" 2> /dev/null || echo 0)" $((total / 1024)) "$each" $((private / 1024)) "$files" "${threads:-?}"
  [ "$t" -ge $((minutes * 60)) ] && break
  kill -0 "$program" 2> /dev/null || { echo "soak: the program ended"; break; }
  sleep "$sample"
done
kill "$pushing" 2> /dev/null || true
for column in 2:PSS 3:private; do
  awk -v half=$((minutes * 30)) -v c="${column%%:*}" -v what="${column#*:}" \
    '$1 >= half { n++; sx += $1; sy += $c / 1024; sxx += $1 * $1; sxy += $1 * $c / 1024 }
    END { if (n < 2) { print "slope over the last half: too few samples"; exit }
          s = (n * sxy - sx * sy) / (n * sxx - sx * sx)
          printf "slope of the tree %s over the last half (%d samples): %.2f MiB per 10 min\n", what, n, s * 600 }' "$samples"
done
"$E2E_BIN/velk-tray-host" click Exit > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 退出 > /dev/null 2>&1 || kill "$program"
wait "$program" || true
