#!/usr/bin/env bash
# The pet on a wlroots compositor with layer-shell: a headless sway (pixman renderer, no input
# devices). Signed out, the sign-in window is an ordinary window; the demo account signs in, and
# the pet window is a layer surface on the overlay layer, above every window; with always-on-top
# off it leaves that layer for the one under ordinary windows. A drag ends where the pointer
# ended, and follows it in every frame. A quick click does not move it, a hide and show from the
# tray keeps its margins and its click-through. What sway reports (its debug log, and with
# WAYLAND_DEBUG=server every request it receives) is what this check reads.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"

start_sway 1 'output HEADLESS-1 resolution 1280x800'

start_demo
# The titles of the ordinary windows sway shows (layer surfaces are not in its tree).
sway_windows() { swaymsg_ -t get_tree | jq -r '[.. | objects | select(.type? == "con" or .type? == "floating_con") | select(.pid? != null) | .name] | join("|")'; }
sign_in_window_is_ordinary() { [ "$(sway_windows)" = "登录Quorral" ]; }
# The requests that moved a layer surface to the bottom layer (1), the one under ordinary windows.
to_bottom() { grep -cE 'zwlr_layer_surface_v1@[0-9]+\.set_layer\(1\)' "$sway_log" || true; }
left_overlay() { [ "$(to_bottom)" -ge 1 ]; }

err="$E2E_WORK/program.err"
env -u DISPLAY "$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$err" &
program=$!
WL_PIDS+=($program)
expect "signed out, the sign-in window shows as an ordinary window" until_ok 30 sign_in_window_is_ordinary
# Signed out, the pet window (shown at start) is hidden at once: its surface goes again.
pet_gone() { [ "$(count_lines "$sway_log" 'new layer surface')" = "$(count_lines "$sway_log" 'Layer surface destroyed')" ]; }
expect "signed out, the pet is not on screen" until_ok 5 pet_gone
expect "the sign-in page asks the stand-in for a QR session" until_ok 20 session_waiting
expect "the phone confirms the demo account" sign_in_by_phone
expect "signed in, the pet window is a layer surface on the overlay layer" until_ok 30 on_overlay
expect "the channel connects" until_ok 20 channel_open
sleep 1
expect "always on top, it stays on the overlay layer" test "$(to_bottom)" = 0
expect "nothing says always-on-top is unavailable" test "$(count_lines "$err" 'always-on-top is not available')" = 0
no_ordinary_window() { [ -z "$(sway_windows)" ]; }
expect "signed in, no ordinary window shows: the pet is none, and the sign-in window is hidden" until_ok 5 no_ordinary_window

# Each frame of the demo's 25 fps clip reaches sway as one commit of the pet's surface: a page
# that had it redrawn twice per frame made about 50 a second, each with a new shared-memory buffer.
commits() { count_lines "$sway_log" 'wl_surface@[0-9]+\.commit\(\)'; }
first="$(commits)"
sleep 4
per_second=$((($(commits) - first) / 4))
expect "the pet's surface is committed once per clip frame ($per_second a second, 25 fps clip)" \
  test "$per_second" -ge 1 -a "$per_second" -le 31

# A drag: pressed on the pet and moved by 60 x 40, the pet follows through its margins
# (the last margins asked for).
before="$(last_margins)"
IFS=, read -r top _ _ left <<< "$before"
x=$((left + 130)) y=$((top + 100))
steps=("move:$x,$y" wait:0.5 press wait:0.8)
for i in $(seq 1 10); do steps+=("move:$((x + i * 6)),$((y + i * 4))" wait:0.05); done
steps+=(wait:0.5 release wait:0.3)
"$REPO/tests/e2e/wl_pointer.py" "$WAYLAND_DISPLAY" 1280 800 "${steps[@]}" > "$E2E_WORK/pointer.log" 2>&1 || cat "$E2E_WORK/pointer.log"
moved_by() {  # moved_by DX DY: the last margins are the first ones moved by about that much
  local now t l
  now="$(last_margins)"
  IFS=, read -r t _ _ l <<< "$now"
  local ddx=$((l - left - $1)) ddy=$((t - top - $2))
  echo "margins from $before to $now"
  [ "${ddx#-}" -le 12 ] && [ "${ddy#-}" -le 12 ]
}
expect "dragging the pet moves its layer surface" until_ok 5 moved_by 60 40

# A short drag that stops right after a move: +40, then +80 10 ms later. Resting, the pet follows
# to +80; so it does when the button goes up within a frame of the last motion.
# Each try goes there and back.
IFS=, read -r top _ _ left <<< "$(last_margins)"
x=$((left + 260)) y=$((top + 200))
for try in 1 2 3; do
  pointer 1280 800 "move:$x,$y" wait:0.3 press wait:0.3 "move:$((x + 40)),$y" wait:0.01 "move:$((x + 80)),$y" wait:1.2 release wait:0.3 &
  mover=$!
  sleep 1.2
  expect "a drag that rests after its last motion follows it (try $try)" margins_are $((left + 80)) "$top"
  wait "$mover"
  x=$((x + 80)) left=$((left + 80))
  pointer 1280 800 "move:$x,$y" wait:0.3 press wait:0.3 "move:$((x - 40)),$y" wait:0.01 "move:$((x - 80)),$y" release wait:0.5
  expect "a drag released right after its last motion ends there (try $try)" margins_are $((left - 80)) "$top"
  x=$((x - 80)) left=$((left - 80))
done

# A steady drag, the pointer moving a pixel every 4 ms for a second: the pet moves in every
# frame the compositor shows of it, not in every other one.
mark=$(wc -l < "$sway_log")
steps=("move:$x,$y" wait:0.3 press wait:0.3)
for i in $(seq 1 250); do steps+=("move:$((x - i)),$y" wait:0.004); done
pointer 1280 800 "${steps[@]}" release wait:0.3
# During the drag: the pet's moves, and the frames of its surface (the callbacks asked by its
# wl_surface, done when the compositor has shown them).
pet_surface="$(grep -oE 'get_layer_surface\(new id zwlr_layer_surface_v1@[0-9]+, wl_surface@[0-9]+' "$sway_log" | tail -1 | grep -oE 'wl_surface@[0-9]+')"
# From the drag's first move to its release.
tail -n +"$mark" "$sway_log" |
  awk '/wl_pointer@[0-9]+\.button\([0-9]+, [0-9]+, 272, 1\)/ { pressed = 1 }
       pressed && /zwlr_layer_surface_v1@[0-9]+\.set_margin\(/ { moving = 1 }
       moving { print }
       moving && /wl_pointer@[0-9]+\.button\([0-9]+, [0-9]+, 272, 0\)/ { exit }' > "$E2E_WORK/steady-drag.log"
moves=$(grep -c 'zwlr_layer_surface_v1@[0-9]*\.set_margin' "$E2E_WORK/steady-drag.log" || true)
frames=$(grep -c "$pet_surface\.frame(" "$E2E_WORK/steady-drag.log" || true)
echo "    in the steady drag: $moves moves, $frames frames of the pet's surface"
expect "a steady drag moves the pet in nearly every frame of its surface" \
  test "$moves" -gt 0 -a "$((moves * 10))" -ge "$((frames * 8))"
expect "and ends where the pointer stopped" margins_are $((left - 250)) "$top"

# A click released at once starts no move: a pointer move of 200 px afterwards leaves the pet.
before="$(last_margins)"
IFS=, read -r top _ _ left <<< "$before"
x=$((left + 130)) y=$((top + 100))
steps=("move:$x,$y" wait:0.5 press release wait:1)
for i in $(seq 1 10); do steps+=("move:$((x + i * 20)),$y" wait:0.03); done
pointer 1280 800 "${steps[@]}" wait:0.5
expect "after a quick click, a pointer move leaves the pet where it was ($before, now $(last_margins))" test "$(last_margins)" = "$before"

# Hidden and shown from the tray, the pet comes back with the margins it had.
made="$(layer_surfaces)" gone="$(destroyed)"
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray hides the pet: its surface goes" until_ok 10 hidden_now
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray shows the pet again: a new surface" until_ok 10 shown_again
expect "shown again, the pet is where it was hidden ($before, now $(last_margins))" test "$(settled 5 "$before" last_margins)" = "$before"

# Click-through from the pet's menu (its second item), then a hide and show: the pet's newest
# surface is given an empty input region again, so clicks still pass to what lies below.
# (The input region that sway received last for that surface: "empty" when no rectangle was added.)
input_region() {
  awk '
    /get_layer_surface\(new id zwlr_layer_surface_v1@[0-9]+, wl_surface@[0-9]+/ {
      match($0, /wl_surface@[0-9]+/); surface = substr($0, RSTART, RLENGTH); state = "whole"; next }
    /\.create_region\(new id wl_region@[0-9]+\)/ { match($0, /wl_region@[0-9]+/); size[substr($0, RSTART, RLENGTH)] = 0; next }
    /wl_region@[0-9]+\.add\(/ { match($0, /wl_region@[0-9]+/); size[substr($0, RSTART, RLENGTH)]++; next }
    surface != "" && index($0, surface ".set_input_region(") {
      if (match($0, /\(wl_region@[0-9]+\)/)) { r = substr($0, RSTART + 1, RLENGTH - 2); state = (size[r] == 0) ? "empty" : "some" }
      else state = "whole" }
    END { print state }' "$sway_log"
}
pointer 1280 800 "move:$x,$y" wait:0.3 press:right release:right wait:1 "move:$((x + 40)),$((y + 53))" wait:0.3 press release wait:0.5
expect "with click-through on, the pet's surface takes no input" test "$(settled 5 empty input_region)" = empty
made="$(layer_surfaces)" gone="$(destroyed)"
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray hides the click-through pet" until_ok 10 hidden_now
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray shows the click-through pet again" until_ok 10 shown_again
expect "shown again, its new surface takes no input either" test "$(settled 5 empty input_region)" = empty
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0

# Always-on-top off (as the settings page or the pet's menu leave it): off the overlay layer.
mkdir -p "$XDG_CONFIG_HOME/com.quorral.velkorrin"
settings="$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
if [ -s "$settings" ]; then
  jq -c '.alwaysOnTop = false' "$settings" > "$settings.new" && mv "$settings.new" "$settings"
else
  echo '{"alwaysOnTop":false}' > "$settings"
fi
destroyed_before="$(count_lines "$sway_log" 'Layer surface destroyed')"
env -u DISPLAY "$DEV_PROGRAM" > "$E2E_WORK/program-2.out" 2>> "$err" &
program=$!
WL_PIDS+=($program)
expect "with always-on-top off the pet leaves the overlay layer" until_ok 30 left_overlay
sleep 1
expect "the pet's layer surface stays mapped" test "$(count_lines "$sway_log" 'Layer surface destroyed')" = "$destroyed_before"
expect "standard error has no GDK critical" no_gdk_criticals "$err"
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
finish
