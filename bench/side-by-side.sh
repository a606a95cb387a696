#!/usr/bin/env bash
# Side by side in one run of the end-to-end rig, each for the same span on the same display:
#   - the program (development build, demo account, its first clip looping, the behaviour engine
#     off so that the clip stays) at scale 1 and 2, with the pet hidden, and idle (no clip);
#   - the bare page (bench/bare-page.html: the same clip into WebGL once per new video frame
#     through a one-line key) in a plain WebKitGTK window of the pet window's kind, 260x200 and
#     520x400, and idle (nothing playing);
#   - the same-key page (bench/same-key: the same clip through the stage's own key shader, corner
#     sampling and frame clock, built from the stage's sources) in the same kind of window at both
#     sizes, so that the program is set against the same work and the key against the one-line key;
#   - the same bare page in a Chromium app window, at both sizes and idle.
# For each: CPU of the whole process tree in % of one core, PSS of the tree in MiB (from
# /proc/PID/smaps_rollup), and draws per second as the display sees them (a WebKitGTK window can
# reach the display twice per drawn frame; the bare page also counts its own draws); for the
# WebKitGTK trees at 520x400 and idle, each process's memory by kind (bench/lib/memory.sh). Then
# ratio lines:
#   ratio cpu program/webkit 520x400: 1.23
#   ratio cpu program/same-key 520x400: 1.05
# VELK_BENCH_SECONDS (20): the span measured; VELK_BENCH_SETTLE_SECONDS (5): the wait after the
# first draw before measuring; VELK_BENCH_RUNS (all: "program webkit same-key chromium"): whose
# runs to make, for a shorter run. Prints figures; not part of the tests' pass or fail.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/bench/lib/dev_rig.sh"
in_dev_rig "side-by-side bench" "$REPO/bench/side-by-side.sh" velk-bare-webview velk-draw-counter
source "$REPO/tests/e2e/lib.sh"
source "$REPO/scripts/demo/service.sh"
source "$REPO/bench/lib/tree.sh"
source "$REPO/bench/lib/bare_page.sh"
source "$REPO/bench/lib/memory.sh"
span="${VELK_BENCH_SECONDS:-20}"
settle="${VELK_BENCH_SETTLE_SECONDS:-5}"
runs=" ${VELK_BENCH_RUNS:-program webkit same-key chromium} "
wants() { [[ "$runs" == *" $1 "* ]]; }  # NAME: the runs of NAME were asked for
hz="$(getconf CLK_TCK)"
pids_to_end=()
end_all() {
  local pid
  for pid in "${pids_to_end[@]}"; do kill "$pid" 2> /dev/null || true; done
  stop_demo_service
}
trap end_all EXIT
start_demo_service "$E2E_BIN" "$E2E_WORK/demo" > /dev/null
# One clip for all: the engine stays off, so the program plays its first clip on a loop.
behaviour_engine_off
clip="$DEMO_CLIPS/mochi-idle.mp4"

serve_bare_site "$E2E_WORK/site" "$clip" > "$E2E_WORK/site.pid"
pids_to_end+=("$(cat "$E2E_WORK/site.pid")")

pss_mib() { awk -v k="$(tree_pss_kib "$1")" 'BEGIN{printf "%.0f", k / 1024}'; }

declare -A CPU PSS DRAWS
# measure NAME PID WINDOW: CPU, PSS and draws over the span, side by side with the CPU sample.
measure() {
  local name="$1" pid="$2" window="$3" a b draws="" size="hidden"
  # (xwininfo without a window waits for a click)
  [ -n "$window" ] && size="$(xwininfo -id "$window" 2> /dev/null | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')"
  a="$(tree_ticks "$pid")"
  if [ -n "$window" ]; then
    draws="$("$E2E_BIN/velk-draw-counter" "$window" "$span" | awk '{print $4}')" || draws=""
  else
    sleep "$span"
  fi
  b="$(tree_ticks "$pid")"
  CPU[$name]="$(awk -v d=$((b - a)) -v hz="$hz" -v s="$span" 'BEGIN{printf "%.1f", 100 * d / hz / s}')"
  PSS[$name]="$(pss_mib "$pid")"
  DRAWS[$name]="${draws:-0}"
  printf '%-20s %-8s cpu %6s %% of one core   pss %4s MiB (private %4s)   draws %5s/s   %s processes\n' \
    "$name" "$size" "${CPU[$name]}" "${PSS[$name]}" $(($(tree_private_kib "$pid") / 1024)) "${DRAWS[$name]}" "$(tree "$pid" | wc -l)"
  # Where the memory lies, for the WebKitGTK trees at the default size and idle.
  case "$name" in
    chromium*) ;;
    *520x400 | *idle) memory_kinds "$pid" ;;
  esac
}
page_draws() { xprop -id "$1" _NET_WM_NAME 2> /dev/null | sed -n 's/.*"draws \([0-9]*\) .*/\1/p'; }
page_measure() {  # NAME PID WINDOW: measure, and the draws that the bare page counted itself
  local before after
  before="$(page_draws "$3")"
  measure "$@"
  after="$(page_draws "$3")"
  [ -n "$before" ] && [ -n "$after" ] &&
    awk -v d=$((after - before)) -v s="$span" 'BEGIN{printf "  the page counted %.1f draws/s\n", d / s}'
  return 0
}

echo "side by side, ${span} s each; machine load: $(uptime | sed 's/.*load average: //')"

# ---- the program --------------------------------------------------------------------------
store_bench_credential
settings="$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
mkdir -p "$(dirname "$settings")"
latest_reply() {  # URL or empty: what the service answers for the pet's first clip
  local data='{}'
  [ -n "$1" ] && data="{\"generatedVideoUrl\":\"$1\"}"
  demo_admin POST /__admin/reply "$(jq -cn --arg body "{\"code\":0,\"msg\":\"ok\",\"data\":$data}" \
    '{method:"GET",path:"/pet-api/lot/getPetLatestPosture/V2",body:$body}')"
}
program_run() {  # NAME SCALE [hide|idle]
  local name="$1" scale="$2" mode="${3:-}" pid id
  printf '{"scale":%s}' "$scale" > "$settings"
  if [ "$mode" = idle ]; then latest_reply ""; else latest_reply "$DEMO_API/clips/mochi-idle.mp4"; fi
  "$E2E_BIN/velk-orrin" > "$E2E_WORK/$name.out" 2> "$E2E_WORK/$name.err" &
  pid=$!
  pids_to_end+=("$pid")
  id="$(wait_window "$pid" Quorral)" || { echo "$name: no pet window"; end_tree "$pid"; return 0; }
  sleep "$settle"
  if [ "$mode" = hide ]; then
    "$E2E_BIN/velk-tray-host" activate > /dev/null 2>&1 || true
    sleep 2
    measure "$name" "$pid" ""
  else
    [ "$scale" = 2 ] && [ -z "$mode" ] && screenshot bench-side-by-side-program
    measure "$name" "$pid" "$id"
  fi
  "$E2E_BIN/velk-tray-host" click Exit > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 退出 > /dev/null 2>&1 || true
  for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  end_tree "$pid"
}

# ---- the bare page in WebKitGTK and in Chromium --------------------------------------------
bare_page_measure() {  # NAME PID: the window of a bare page just started, measured and ended
  local name="$1" pid="$2" id
  pids_to_end+=("$pid")
  id="$(wait_window "$pid")" || { echo "$name: no window"; end_tree "$pid"; return 0; }
  sleep "$settle"
  page_measure "$name" "$pid" "$id"
  end_tree "$pid"
}
webkit_run() {  # NAME WIDTH HEIGHT [idle|PAGE]: the bare page, or PAGE (a folder of the site)
  local name="$1" page="" query="?clip=clip.mp4"
  case "${4:-}" in
    idle) query="" ;;
    ?*) page="$4" ;;
  esac
  # The same number of software-renderer threads as the program gives its web processes.
  LP_NUM_THREADS="${LP_NUM_THREADS:-2}" "$E2E_BIN/velk-bare-webview" "$(bare_site_url "$page")$query" "$2" "$3" \
    > "$E2E_WORK/$name.out" 2> "$E2E_WORK/$name.err" &
  bare_page_measure "$name" $!
}
chromium_run() {  # NAME WIDTH HEIGHT [idle]
  local name="$1" query="?clip=clip.mp4" root=()
  [ "${4:-}" = idle ] && query=""
  # Chromium refuses to run as root without --no-sandbox; on a display without a GPU it turns
  # WebGL off unless told to ignore its block list.
  [ "$(id -u)" -eq 0 ] && root=(--no-sandbox)
  chromium "${root[@]}" --user-data-dir="$E2E_WORK/chromium-$name" --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync --password-store=basic \
    --autoplay-policy=no-user-gesture-required --ignore-gpu-blocklist --window-size="$2,$3" \
    --app="$(bare_site_url)$query" > "$E2E_WORK/$name.out" 2> "$E2E_WORK/$name.err" &
  bare_page_measure "$name" $!
}

wants program && program_run "program 260x200" 1
wants program && program_run "program 520x400" 2
wants webkit && webkit_run "webkit 260x200" 260 200
wants webkit && webkit_run "webkit 520x400" 520 400
wants same-key && webkit_run "same-key 260x200" 260 200 same-key
wants same-key && webkit_run "same-key 520x400" 520 400 same-key
wants chromium && chromium_run "chromium 260x200" 260 200
wants chromium && chromium_run "chromium 520x400" 520 400
wants program && program_run "program hidden" 2 hide
wants program && program_run "program idle" 2 idle
wants webkit && webkit_run "webkit idle" 520 400 idle
wants chromium && chromium_run "chromium idle" 520 400 idle

ratio() {  # what a b size
  local table="$1" a b
  if [ "$table" = cpu ]; then a="${CPU[$2 $4]:-}" b="${CPU[$3 $4]:-}"; else a="${PSS[$2 $4]:-}" b="${PSS[$3 $4]:-}"; fi
  if [ -z "$a" ] || [ -z "$b" ] || [ "$(awk -v b="$b" 'BEGIN{print (b > 0)}')" != 1 ]; then
    echo "ratio $table $2/$3 $4: n/a"
  else
    awk -v a="$a" -v b="$b" -v t="$table $2/$3 $4" 'BEGIN{printf "ratio %s: %.2f\n", t, a / b}'
  fi
}
for size in 260x200 520x400; do
  ratio cpu program webkit "$size"
  ratio pss program webkit "$size"
  ratio cpu program same-key "$size"
  ratio pss program same-key "$size"
  ratio cpu same-key webkit "$size"
  ratio pss same-key webkit "$size"
  ratio cpu program chromium "$size"
  ratio pss program chromium "$size"
done
# A peer figure counts only where it draws: under 10 draws a second its clip is not playing.
for name in "webkit 260x200" "webkit 520x400" "same-key 260x200" "same-key 520x400" "chromium 260x200" "chromium 520x400" "program 260x200" "program 520x400"; do
  wants "${name%% *}" && [ "$(awk -v d="${DRAWS[$name]:-0}" 'BEGIN{print (d < 10)}')" = 1 ] && echo "note: $name drew ${DRAWS[$name]:-0}/s: its clip was not playing"
done
echo "machine load after: $(uptime | sed 's/.*load average: //')"
