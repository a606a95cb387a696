#!/usr/bin/env bash
# The pet's layer surface on a headless sway with two outputs side by side: HEADLESS-1 at scale 2
# (640 x 400 logical) on the left, HEADLESS-2 (1280 x 800) on its right, a desktop 1920 x 800
# across. The pet starts inside its output, placed for the size the page gives it (520 x 400 at
# the default scale); hidden and shown again it keeps that place, a new size from the settings
# included, and a drag carries it over to the other output and never off the screens.
# What sway received (WAYLAND_DEBUG=server) is what this check reads.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"

# The settings window floats, unframed, at a place of its own on the second output, off the pet.
start_sway 2 'output HEADLESS-1 resolution 1280x800 position 0 0 scale 2' \
  'output HEADLESS-2 resolution 1280x800 position 640 0' \
  'for_window [title="^Quorral设置$"] floating enable, border none, move absolute position 700 50'
start_demo
err="$E2E_WORK/program.err"
env -u DISPLAY "$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$err" &
program=$!
WL_PIDS+=($program)
expect "the sign-in page asks the stand-in for a QR session" until_ok 30 session_waiting
expect "the phone confirms the demo account" sign_in_by_phone
expect "signed in, the pet window is a layer surface on the overlay layer" until_ok 30 on_overlay
expect "the channel connects" until_ok 20 channel_open

# The output the pet's newest layer surface asked for, by name ("none" when it asked for none).
pet_output() {
  local output xdg
  output="$(grep -oE 'get_layer_surface\(new id zwlr_layer_surface_v1@[0-9]+, wl_surface@[0-9]+, (nil|wl_output@[0-9]+), [0-9]+, "velk-orrin"\)' "$sway_log" |
    tail -1 | grep -oE 'nil|wl_output@[0-9]+' || true)"
  case "$output" in '' | nil) echo none; return ;; esac
  xdg="$(grep -oE "get_xdg_output\(new id zxdg_output_v1@[0-9]+, $output\)" "$sway_log" | tail -1 | grep -oE 'zxdg_output_v1@[0-9]+')"
  grep -oE -e "-> $xdg\.name\(\"[^\"]+\"\)" "$sway_log" | tail -1 | grep -oE '"[^"]+"' | tr -d '"'
}
say_where() { echo "    the pet: on $(pet_output), margins (top, right, bottom, left) $(last_margins)"; }

# At the default scale the page makes the pet 520 x 400: in the middle of the 640 x 400 output.
placed() { [ "$(pet_output)" = HEADLESS-1 ] && margins_are 60 0; }
expect "the pet starts on the first output, in its middle for its own size" until_ok 10 placed
say_where

# Hidden and shown again from the tray, then made 260 x 200 by the settings' scale slider (its
# left end, 1.0, at the same place of the page every time): the pet keeps the place it was shown
# at, not placed again in the middle for the new size.
made="$(layer_surfaces)" gone="$(destroyed)"
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray hides the pet: its surface goes" until_ok 10 hidden_now
"$E2E_BIN/velk-tray-host" activate > /dev/null
expect "the tray shows the pet again: a new surface" until_ok 10 shown_again
expect "shown again, the pet is where it was hidden" until_ok 5 margins_are 60 0
"$E2E_BIN/velk-tray-host" click Settings… > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 设置… > /dev/null
settings_shown() { swaymsg_ -t get_tree | jq -e '[.. | objects | select(.name? == "Quorral设置" and .visible? == true)] | length > 0' > /dev/null; }
expect "the settings window shows" until_ok 15 settings_shown
sleep 1  # its page laid out
pointer 1920 800 "move:$((700 + 436)),$((50 + 203))" wait:0.3 press release wait:0.5
sized() { grep -oE 'zwlr_layer_surface_v1@[0-9]+\.set_size\([0-9, ]+\)' "$sway_log" | tail -1 | grep -q '(260, 200)'; }
expect "scale 1.0 makes the pet 260 x 200" until_ok 10 sized
expect "and it stays where it was shown again" test "$(settled 3 "0,0,0,60" last_margins)" = "0,0,0,60"
say_where

# drag_from X Y DX DY N: pressed at X, Y, the pointer moves N times by DX, DY (kept on the
# desktop), 30 ms apart, rests and lets go.
drag_from() {
  local x="$1" y="$2" i steps=("move:$1,$2" wait:0.3 press wait:0.5)
  for i in $(seq 1 "$5"); do
    x=$((x + $3 > 1919 ? 1919 : x + $3)) y=$((y + $4 > 799 ? 799 : y + $4))
    steps+=("move:$x,$y" wait:0.03)
  done
  pointer 1920 800 "${steps[@]}" wait:0.5 release wait:0.3
}

# Pressed in the (now 260 x 200) pet's middle and dragged 600 px to the right, onto the second
# output.
drag_from 190 100 40 0 15
# The pressed point is at 790 on the desktop, 150 on the second output: the pet's left edge at 20.
on_second() { [ "$(pet_output)" = HEADLESS-2 ] && margins_are 20 0; }
expect "dragged over to the second output, the pet goes to that output, under the pointer" until_ok 5 on_second
say_where

# Dragged on past the second output's right edge, the pet stays whole on it.
drag_from 790 100 60 30 20
expect "dragged past the far edges, the pet stays whole on its output" until_ok 5 margins_are $((1280 - 260)) $((800 - 200))
expect "and on the same output" test "$(pet_output)" = HEADLESS-2
say_where

expect "standard error has no GDK critical" no_gdk_criticals "$err"
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
finish
