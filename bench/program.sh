#!/usr/bin/env bash
# The whole program (development build) against the stand-in service with the demo account:
#   - cold start: from launching the program, signed in with a remembered pet, to its web and
#     network processes started, its pet window first mapped and first painted (the clip drawn:
#     more than one colour in the window), once with the clip not cached and once cached;
#   - at the end, the bare page's first paint (bench/bare-page.html with the same clip, in a plain
#     WebKitGTK window of the pet window's size), once to warm the caches and once warm, and the
#     ratio of the program's cached first paint to the warm one;
#   - resident memory of the whole process tree (the program and its web processes), RSS and PSS
#     from /proc/PID/smaps_rollup, after 60 s idle (VELK_BENCH_IDLE_SECONDS), and each process's PSS;
#   - CPU while the clip loops and with the pet hidden (VELK_BENCH_CPU_SECONDS), at the pet size
#     VELK_BENCH_SCALE when it is set.
# Runs inside the end-to-end rig (its own display, compositor, bus and keyring). Prints figures;
# not part of the tests' pass or fail. The development build is build/dev unless
# VELK_BENCH_DEV_BUILD says otherwise.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/bench/lib/dev_rig.sh"
in_dev_rig "program bench" "$REPO/bench/program.sh"
source "$REPO/tests/e2e/lib.sh"
source "$REPO/scripts/demo/service.sh"
source "$REPO/bench/lib/tree.sh"
source "$REPO/bench/lib/bare_page.sh"
idle="${VELK_BENCH_IDLE_SECONDS:-60}"
trap stop_demo_service EXIT
start_demo_service "$E2E_BIN" "$E2E_WORK/demo" > /dev/null

store_bench_credential

# VELK_BENCH_SCALE: the pet size the settings hold at start (the program's default is 2).
if [ -n "${VELK_BENCH_SCALE:-}" ]; then
  mkdir -p "$XDG_CONFIG_HOME/com.quorral.velkorrin"
  printf '{"scale":%s}' "$VELK_BENCH_SCALE" > "$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
fi

# Monotonic milliseconds (since boot), and when a process started on the same clock.
now_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
started_ms() { awk -v hz="$(getconf CLK_TCK)" '{printf "%d", $22 * 1000 / hz}' "/proc/$1/stat" 2>/dev/null; }
child_named() {  # pid name: the first child process of that name
  local child
  for child in $(pgrep -P "$1"); do [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "$2" ] && { echo "$child"; return 0; }; done
  return 0
}
# first_paint PID [NAME]: waits up to 60 s for the process tree's window (the one of that name,
# else the first viewable one) to be mapped and then painted (more than one colour in it); sets
# id, mapped and painted (monotonic ms, empty when not reached).
first_paint() {
  local colours deadline
  id="" mapped="" painted=""
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -le "$deadline" ] && [ -z "$painted" ]; do
    [ -n "${web:-}" ] || web="$(child_named "$1" WebKitWebProces)"
    [ -n "${network:-}" ] || network="$(child_named "$1" WebKitNetworkPr)"
    if [ -z "$id" ]; then
      if [ -n "${2:-}" ]; then id="$(window_of "$1" "$2")"; else id="$(viewable_window_of "$1" || true)"; fi
    fi
    if [ -n "$id" ] && [ -z "$mapped" ] && xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; then mapped=$(now_ms); fi
    if [ -n "$mapped" ]; then
      colours=$(import -window "$id" -colors 8 -format '%k' info: 2>/dev/null || echo 0)
      if [ "${colours:-0}" -gt 1 ]; then painted=$(now_ms); fi
    fi
    sleep 0.02
  done
}
at() { [ -n "$1" ] && echo "$(($1 - start)) ms" || echo "not within 60 s"; }
# cold_start LABEL: launches the program and prints when each phase that shows from outside was
# reached, in ms after launch; leaves it running as $program with its pet window $id.
cold_start() {
  local web="" network=""
  start=$(now_ms)
  VELK_STARTUP_STAMPS=1 "$E2E_BIN/velk-orrin" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
  program=$!
  first_paint "$program" Quorral
  echo "cold start, $1 (ms after launch; a picture of the window takes ~100 ms under load):"
  echo "  web process started:          $( [ -n "$web" ] && at "$(started_ms "$web")" || echo "none seen")"
  echo "  network process started:      $( [ -n "$network" ] && at "$(started_ms "$network")" || echo "none seen")"
  echo "  pet window mapped:            $(at "$mapped")"
  echo "  pet window first painted:     $(at "$painted")"
  launched=$start
  [ -n "$painted" ] && program_painted=$((painted - start))
  return 0
}
# bare_start LABEL WIDTH HEIGHT: the bare page (bench/bare-page.html, the same clip) in a plain
# WebKitGTK window of the pet window's kind and size, from launch to its first paint, measured
# as the program's; sets bare_painted (ms after launch).
bare_start() {
  local web="" network="" bare
  start=$(now_ms)
  LP_NUM_THREADS="${LP_NUM_THREADS:-2}" "$E2E_BIN/velk-bare-webview" "$(bare_site_url)?clip=clip.mp4" "$2" "$3" \
    > "$E2E_WORK/bare.out" 2> "$E2E_WORK/bare.err" &
  bare=$!
  first_paint "$bare"
  echo "bare page, $1: window mapped $(at "$mapped"), first painted $(at "$painted")"
  bare_painted=""
  [ -n "$painted" ] && bare_painted=$((painted - start))
  end_tree "$bare"
}
# The program's own stamps (VELK_STARTUP_STAMPS): "[startup] <phase> <monotonic ms>" lines on the
# native side's standard error and, from the pages, on the web process's standard output.
# The web process writes its lines when it ends: called after the program has quit.
phase_table() {  # label launch-ms
  echo "phases of the start $1, stamped inside the program (ms after launch, ms since the phase before):"
  cat "$E2E_WORK/program.err" "$E2E_WORK/program.out" 2>/dev/null | grep -o '\[startup\] .*' |
    awk '{ms = $NF; $1 = ""; $NF = ""; sub(/^ +/, ""); sub(/ +$/, ""); printf "%012.1f\t%s\n", ms, $0}' |
    sort | awk -F'\t' -v start="$2" '{ms = $1 + 0; printf "    %-48s %6.0f  (+%.0f)\n", $2, ms - start, (NR > 1 ? ms - last : 0); last = ms}'
}
quit_program() {
  "$E2E_BIN/velk-tray-host" click Exit > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 退出 > /dev/null 2>&1 || kill "$program"
  wait "$program" || true
}
cold_start "first start (the clip not yet cached)"
sleep 3
quit_program
phase_table "with the clip not yet cached" "$launched"
cold_start "signed in, the clip cached"
screenshot bench-program-start

sleep "$idle"
rss=0 pss=0 count=0 each=""
for pid in $(tree "$program"); do
  [ -r "/proc/$pid/smaps_rollup" ] || continue
  read -r r p < <(awk '/^Rss:/{r=$2} /^Pss:/{p=$2} END{print r+0, p+0}' "/proc/$pid/smaps_rollup")
  rss=$((rss + r)); pss=$((pss + p)); count=$((count + 1))
  each="$each, $(cat "/proc/$pid/comm" 2>/dev/null) $((p / 1024))"
done
echo "resident memory after ${idle} s idle, $count processes: RSS $((rss / 1024)) MiB, PSS $((pss / 1024)) MiB (PSS in MiB${each})"

# CPU of the native process and of its web processes while the demo clip loops, then with the
# pet hidden (a left click on the tray icon), each over VELK_BENCH_CPU_SECONDS (60).
span="${VELK_BENCH_CPU_SECONDS:-60}"
hz="$(getconf CLK_TCK)"
ticks_of() { local total=0 pid t; for pid in "$@"; do t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null)"; total=$((total + ${t:-0})); done; echo "$total"; }
cpu_split() {  # prints "native% web%" over $span seconds
  local web a_n a_w b_n b_w
  web="$(tree "$program" | tail -n +2)"
  a_n="$(ticks_of "$program")"; a_w="$(ticks_of $web)"
  sleep "$span"
  b_n="$(ticks_of "$program")"; b_w="$(ticks_of $web)"
  awk -v n=$((b_n - a_n)) -v w=$((b_w - a_w)) -v hz="$hz" -v s="$span" \
    'BEGIN{printf "native %.1f %%, web processes %.1f %% of one core", 100 * n / hz / s, 100 * w / hz / s}'
}
size="$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')"
echo "clip looping in the ${size} pet window for ${span} s: $(cpu_split)"
"$E2E_BIN/velk-tray-host" activate > /dev/null 2>&1 || true
sleep 2
shown="$(xwininfo -id "$id" 2>/dev/null | grep -c IsViewable || true)"
echo "pet hidden (window viewable: ${shown:-0}) for ${span} s: $(cpu_split)"
quit_program
phase_table "signed in, the clip cached" "$launched"

# The bare page's first draw beside the program's cached one: once to fill the caches, then warm.
site_pid="$(serve_bare_site "$E2E_WORK/site" "$DEMO_CLIPS/mochi-idle.mp4")"
trap 'kill "$site_pid" 2> /dev/null; stop_demo_service' EXIT
read -r width height <<< "${size/x/ }"
bare_start "first start" "$width" "$height"
bare_start "warm" "$width" "$height"
if [ -n "${program_painted:-}" ] && [ -n "$bare_painted" ] && [ "$bare_painted" -gt 0 ]; then
  awk -v a="$program_painted" -v b="$bare_painted" -v s="$size" \
    'BEGIN { printf "ratio first draw program/webkit %s (warm): %.2f (%d ms / %d ms)\n", s, a / b, a, b }'
else
  echo "ratio first draw program/webkit ${size} (warm): n/a"
fi
