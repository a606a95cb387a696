#!/usr/bin/env bash
# The pet stage in the real pet window (WebKitGTK, the embedded front end, through the stage
# host): CPU of the whole process tree, in % of one core, and its PSS while a 25 fps clip loops,
# and while the pet window is hidden (target: next to nothing, since the stage stops drawing).
# Inside the end-to-end rig it uses the rig's display and bus, else it brings up its own.
# Prints figures; not part of the tests' pass or fail.
set -u

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$REPO/tests/e2e/own_session.sh"
velk_own_session "$REPO/bench/stage-window.sh" "$@"

# scripts/bench names its probe host; the stage host sits beside it in the same tree.
HOST="${STAGE_HOST:-}"
[ -z "$HOST" ] && [ -n "${PROBE_HOST:-}" ] && [ -x "${PROBE_HOST%/probe-host/*}/stage-host/velk-stage-host" ] &&
  HOST="${PROBE_HOST%/probe-host/*}/stage-host/velk-stage-host"
HOST="$(host_program velk-stage-host "$HOST")"
if [ -z "$HOST" ] || [ ! -x "$HOST" ]; then
  echo "velk-stage-host is not built"
  exit 1
fi
SECONDS_EACH="${STAGE_BENCH_SECONDS:-10}"
clips="$REPO/build/browser-clips"
(cd "$REPO" && node -e "import('./tests/browser/clips.mjs').then((m) => m.makeClips(process.argv[1]))" "$clips") || exit 1
work="$(mktemp -d /tmp/velk-bench-stage.XXXXXX)"
trap 'rm -rf "$work"' EXIT

source "$REPO/bench/lib/tree.sh"
pss_mb() { echo $(($(tree_pss_kib "$1") / 1024)); }
cpu() {  # pid: % of one core over SECONDS_EACH
  local a b hz
  hz="$(getconf CLK_TCK)"
  a="$(tree_ticks "$1")"
  sleep "$SECONDS_EACH"
  b="$(tree_ticks "$1")"
  awk -v d=$((b - a)) -v hz="$hz" -v s="$SECONDS_EACH" 'BEGIN{printf "%.1f", 100 * d / hz / s}'
}

"$HOST" "$clips" white_red.mp4 > "$work/host.out" 2> "$work/host.err" &
pid=$!
for _ in $(seq 300); do grep -q '"fetched":"clip:white_red.mp4","ok":true' "$work/host.out" && break; sleep 0.1; done
sleep 3
playing="$(cpu "$pid")"
# The page sizes the window by its scale setting (2 unless the settings say otherwise).
size=""
for window in $(xdotool search --pid "$pid" 2> /dev/null); do
  info="$(xwininfo -id "$window" 2> /dev/null)" || continue
  grep -q IsViewable <<< "$info" || continue
  size="$(awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}' <<< "$info")"
  break
done
echo "pet window, ${size:-size unknown}, 25 fps clip looping: CPU $playing % of one core, PSS $(pss_mb "$pid") MB in $(tree "$pid" | wc -l) processes"
kill -USR2 "$pid"
sleep 2
hidden="$(cpu "$pid")"
echo "pet window hidden, the clip still loaded: CPU $hidden % of one core, PSS $(pss_mb "$pid") MB"
kill -TERM "$pid"
wait "$pid" 2> /dev/null
