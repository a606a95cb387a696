#!/usr/bin/env bash
# Where the CPU goes while the clip plays at 520x400 (VELK_BENCH_SCALE, 2), in the program and in
# the two bare pages of the side-by-side bench (the stage's own key and the one-line key): perf
# samples every process of each tree for VELK_BENCH_SECONDS (10) and prints the shares of the
# samples by process, by thread and library, and by library, largest first, down to 0.5 %.
# Threads tell what the libraries cannot without their debugging symbols (Debian's debug archive
# is not reachable from every machine): the web process's main thread runs JavaScript, style,
# layout, the WebGL calls and the texture upload, its ThreadedCompositor thread composites the
# layers, llvmpipe-N are Mesa's rasterising threads (the fragment shading of both, in "[JIT]"
# code), and GStreamer's threads carry their elements' names.
# Runs inside the end-to-end rig; needs perf (linux-perf). Prints figures; passes or fails nothing.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/bench/lib/dev_rig.sh"
in_dev_rig "web profile bench" "$REPO/bench/web-profile.sh" velk-bare-webview
command -v perf > /dev/null || { echo "web profile bench: perf is not installed (linux-perf)"; exit 0; }
source "$REPO/tests/e2e/lib.sh"
source "$REPO/scripts/demo/service.sh"
source "$REPO/bench/lib/tree.sh"
source "$REPO/bench/lib/bare_page.sh"
span="${VELK_BENCH_SECONDS:-10}"
scale="${VELK_BENCH_SCALE:-2}"
width=$((260 * scale)) height=$((200 * scale))
frequency=499
site_pid=""
end_all() {
  [ -n "$site_pid" ] && kill "$site_pid" 2> /dev/null
  stop_demo_service
}
trap end_all EXIT
start_demo_service "$E2E_BIN" "$E2E_WORK/demo" > /dev/null
behaviour_engine_off
store_bench_credential
mkdir -p "$XDG_CONFIG_HOME/com.quorral.velkorrin"
printf '{"scale":%s}' "$scale" > "$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
site_pid="$(serve_bare_site "$E2E_WORK/site" "$DEMO_CLIPS/mochi-idle.mp4")"

# profile NAME PID [WINDOW NAME]: the tree's samples over the span, and their shares
profile() {
  local name="$1" pid="$2" data="$E2E_WORK/$1.perf" samples sort
  wait_window "$pid" "${3:-}" > /dev/null || { echo "$name: no window"; return 0; }
  sleep 5
  perf record -q -F "$frequency" -p "$(tree "$pid" | paste -sd,)" -o "$data" -- sleep "$span" > /dev/null 2>&1 || {
    echo "$name: perf record failed"
    return 0
  }
  samples="$(perf script -i "$data" -F tid 2> /dev/null | wc -l)"
  echo "== $name, ${width}x${height}, $span s: ${samples:-?} samples," \
    "$(awk -v n="${samples:-0}" -v f="$frequency" -v s="$span" 'BEGIN { printf "%.0f", 100 * n / f / s }') % of one core;" \
    "machine load: $(uptime | sed 's/.*load average: //')"
  for sort in pid comm,dso dso; do
    echo "  by ${sort/,/ and }:"
    perf report -i "$data" --stdio --no-children --sort "$sort" 2> /dev/null |
      awk '/^ *[0-9.]+%/ && $1 + 0 >= 0.5 { printf "    %s\n", $0 }'
  done
}

"$E2E_BIN/velk-orrin" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
program=$!
profile program "$program" Quorral
"$E2E_BIN/velk-tray-host" click Exit > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 退出 > /dev/null 2>&1 || true
end_tree "$program"
for page in same-key ""; do
  LP_NUM_THREADS="${LP_NUM_THREADS:-2}" "$E2E_BIN/velk-bare-webview" "$(bare_site_url "$page")?clip=clip.mp4" "$width" "$height" \
    > "$E2E_WORK/page.out" 2> "$E2E_WORK/page.err" &
  bare=$!
  profile "${page:-webkit} page" "$bare"
  end_tree "$bare"
done
