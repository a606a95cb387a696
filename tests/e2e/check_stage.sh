#!/usr/bin/env bash
# The pet stage in the real, transparent pet window (WebKitGTK, the embedded front end): a clip
# on a white background keyed out over the desktop, then a 6 MB clip (past WebKitGTK's limit for
# plain MP4 blobs) swapped in by a push, each with a screenshot.
#
# Inside the end-to-end rig it runs as it is; started alone it brings up a desktop of its own.
# Ends with "N passed, N failed"; exits 1 when an expectation failed.
set -u

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SELF="$REPO/tests/e2e/check_stage.sh"
SHOTS="${E2E_SHOTS:-$REPO/build/e2e/screenshots}"

source "$REPO/tests/e2e/own_session.sh"
source "$REPO/tests/e2e/report.sh"
source "$REPO/tests/e2e/wait.sh"
source "$REPO/tests/e2e/session_bus.sh"
velk_own_session "$SELF" "$@"

start_host_check velk-stage-host "${STAGE_HOST:-}" velk-stage

clips="$REPO/build/browser-clips"
(cd "$REPO" && node -e "import('./tests/browser/clips.mjs').then((m) => m.makeClips(process.argv[1]))" "$clips") ||
  { fail "clips" "ffmpeg could not make the test clips"; finish; }

# The desktop is the compositor's plain grey: whatever the stage keys out shows it. (Drawing on the
# root window with ImageMagick's display leaves stale pixels under transparent windows in picom.)

wait_for() { until_ok "$@"; }
fetched() { grep -q "\"fetched\":\"clip:$1\",\"ok\":true" "$work/host.out"; }

# Mean colour of a 5 x 5 block of the screenshot around x,y, as "r g b".
colour_at() {  # shot x y
  convert "$1" -crop "5x5+$(($2 - 2))+$(($3 - 2))" -resize 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:
}
near() {  # "r g b" "r g b" tolerance
  local a b
  read -r -a a <<< "$1"; read -r -a b <<< "$2"
  for i in 0 1 2; do [ $(( ${a[$i]} > ${b[$i]} ? ${a[$i]} - ${b[$i]} : ${b[$i]} - ${a[$i]} )) -le "$3" ] || return 1; done
}

# read_shot SHOT: sets desk, bad (the corners that do not show the desktop) and centre.
read_shot() {
  local shot="$1" geo x y w h c
  geo="$(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')"
  read -r x y w h <<< "$geo"
  desk="$(colour_at "$shot" 20 $(( $(xdpyinfo | awk '/dimensions/{split($2,d,"x"); print d[2]}') - 20 )))"
  bad=""
  for corner in "$((x + 8)) $((y + 12))" "$((x + w - 9)) $((y + 12))" "$((x + 8)) $((y + h - 12))" "$((x + w - 9)) $((y + h - 12))"; do
    c="$(colour_at "$shot" $corner)"
    near "$c" "$desk" 24 || bad="$bad [$corner: $c]"
  done
  centre="$(colour_at "$shot" $((x + w / 2)) $((y + h / 2)))"
}
keyed_clip_shown() { read_shot "$1" && [ -z "$bad" ] && near "$centre" "255 0 0" 60; }

look() {  # name shot: the pet window's corners show the desktop, its centre the red subject
  local name="$1" shot="$2" desk bad centre
  read_shot "$shot"
  if [ -z "$bad" ]; then pass "$name: corners show the desktop ($desk)"; else fail "$name: corners" "desk $desk, corners$bad"; fi
  if near "$centre" "255 0 0" 60; then pass "$name: the subject shows ($centre)"; else fail "$name: subject" "centre $centre"; fi
}

# pixels_apart A B: how many pixels differ, as a whole number; fails when compare gives none
# (a missing or unreadable picture makes it print an error instead).
pixels_apart() {
  local out status=0
  out="$(compare -metric AE "$1" "$2" null: 2>&1)" || status=$?
  [ "$status" -le 1 ] || return 1
  [[ "$out" =~ ^[0-9]+(\.[0-9]+)?(e\+?[0-9]+)?$ ]] || return 1
  awk -v n="$out" 'BEGIN { printf "%d\n", n }'
}

"$HOST" "$clips" white_red.mp4 big_white_red.mp4 > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
win=""
find_pet() { win="$(xdotool search --onlyvisible --pid "$host_pid" --name '^Quorral$' 2> /dev/null | head -1)"; [ -n "$win" ]; }
if ! wait_for 30 find_pet; then
  fail "pet window" "not shown"; tail -20 "$work/host.err"; finish
fi
if wait_for 30 fetched white_red.mp4; then pass "first clip fetched through fetch_pet_video"; else fail "first clip" "not fetched"; finish; fi
# Until the first frame is drawn, keyed: the screenshot taken then is the one looked at.
small_drawn() { import -window root "$work/small.png" && keyed_clip_shown "$work/small.png"; }
wait_for 20 small_drawn
cp "$work/small.png" "$SHOTS/stage-small-clip.png"
look "small clip" "$work/small.png"

kill -USR1 "$host_pid"
if wait_for 30 fetched big_white_red.mp4; then pass "6 MB clip fetched after the push"; else fail "6 MB clip" "not fetched"; finish; fi
# Until the new clip plays: the screen differs from the first clip's and shows it keyed.
big_drawn() {
  import -window root "$work/big.png" || return 1
  local apart; apart="$(pixels_apart "$work/small.png" "$work/big.png")" || return 1
  [ "$apart" -gt 0 ] && keyed_clip_shown "$work/big.png"
}
wait_for 30 big_drawn
cp "$work/big.png" "$SHOTS/stage-6mb-clip.png"
look "6 MB clip" "$work/big.png"
# The first clip's box was wider than this one's: nothing of it may be left beside the new one.
read -r bx by bw bh <<< "$(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')"
# The first box spans 0.385 of the width, the new one 0.3125 (drawn scaled): look at 0.175 of the
# width left of the centre, inside the first box and outside the new one, whatever the window size.
left="$(colour_at "$work/big.png" $((bx + bw / 2 - bw * 35 / 200)) $((by + bh / 2)))"
desk="$(colour_at "$work/big.png" 20 20)"
if near "$left" "$desk" 24; then pass "nothing of the first clip is left ($left)"; else fail "leftover" "beside the new subject: $left, desktop $desk"; fi
# The big clip's frames are noisy: it has to differ from the small one's screenshot to count as shown.
if ! apart="$(pixels_apart "$work/small.png" "$work/big.png")"; then
  fail "6 MB clip" "no pixel count from compare: $(compare -metric AE "$work/small.png" "$work/big.png" null: 2>&1 | head -1)"
elif [ "$apart" -gt 0 ]; then
  pass "6 MB clip replaced the first ($apart pixels changed)"
else
  fail "6 MB clip" "the screen did not change"
fi
# Each frame of the 25 fps clip reaches the display once: a window redrawn twice per frame (a
# second composited layer's commit) shows about 50 draws a second. A loaded machine drops frames,
# so only the upper bound tells; fewer than a draw a second would mean the clip stopped.
# The rig's folder of programs, else the stage host's build tree.
counter="${E2E_BIN:-/nonexistent}/velk-draw-counter"
[ -x "$counter" ] || counter="${HOST%/stage-host/*}/draw-counter/velk-draw-counter"
if [ ! -x "$counter" ]; then
  fail "draws per clip frame" "velk-draw-counter is not built beside the stage host"
elif ! rate="$("$counter" "$win" 4 | awk '{print $4}')" || [ -z "$rate" ]; then
  fail "draws per clip frame" "velk-draw-counter counted nothing"
elif awk -v r="$rate" 'BEGIN { exit !(r >= 1 && r <= 25 * 1.25) }'; then
  pass "one draw per clip frame ($rate draws/s for a 25 fps clip)"
else
  fail "draws per clip frame" "$rate draws/s for a 25 fps clip"
fi

# The clips are decoration, not media: nothing of the pet is listed as a media player.
players="$(media_player_names)" || players="(the session bus did not answer)"
if [ -z "$players" ]; then pass "no media player on the session bus"; else fail "media player" "on the bus: $players"; fi
if [ -n "$(web_bus_proxy_of "$host_pid")" ]; then pass "the web processes' bus proxy runs"; else fail "bus proxy" "none runs for the stage host"; fi
ended="$host_pid" host_pid=""
kill -TERM "$ended"
wait "$ended" 2> /dev/null
if until_ok 5 no_web_bus_proxy_of "$ended"; then pass "the bus proxy ended with the program"; else fail "bus proxy" "still running after the exit: $(web_bus_proxy_of "$ended")"; fi
if until_ok 5 no_web_bus_socket_of "$ended"; then pass "the bus proxy's socket went with it"; else fail "bus proxy" "its socket is left: $(compgen -G "$XDG_RUNTIME_DIR/*-web-bus-$ended")"; fi
finish
