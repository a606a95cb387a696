#!/usr/bin/env bash
# The pet on X11 (the rig's openbox, one 1280 x 800 monitor): dragged past the screen's edges,
# the window manager lets the window go partly off it, and at the end of the drag the pet goes
# back whole onto the monitor that showed most of it; left inside, it stays where it was left.
# (GDK knows monitors from RandR outputs only, and Xvfb has one, so two monitors cannot be had here.)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"
"$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
service=$!
program=""
trap 'kill "$program" "$service" 2>/dev/null; wait "$program" "$service" 2>/dev/null || true' EXIT
wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null
# Signed in from the start: a stored credential for the stand-in's demo pet.
store_credential "e2e-$RANDOM$RANDOM"
"$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
program=$!

geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print w"x"h"+"x"+"y}'; }
pet=""
pet_at_scale() {  # the pet's window, mapped at the page's size for the default scale
  pet="$(window_of "$program" Quorral)"
  [ -n "$pet" ] && xwininfo -id "$pet" | grep -q IsViewable && [ "$(geometry "$pet" | cut -d+ -f1)" = 520x400 ]
}
expect "signed in, the pet window shows at 520 x 400" until_ok 30 pet_at_scale
sleep 1

# drag_to X Y: pressed in the pet's middle, the pointer goes to X, Y in 20 steps and lets go.
drag_to() {
  local w h x y i
  IFS='x+' read -r w h x y <<< "$(geometry "$pet")"
  local from_x=$((x + w / 2)) from_y=$((y + h / 2))
  xdotool mousemove "$from_x" "$from_y" sleep 0.3 mousedown 1 sleep 0.5
  for i in $(seq 1 20); do
    xdotool mousemove $((from_x + ($1 - from_x) * i / 20)) $((from_y + ($2 - from_y) * i / 20)) sleep 0.03
  done
  xdotool sleep 0.3 mouseup 1 sleep 0.5
}
at() {  # at X Y: the pet's window has its top left corner there
  [ "$(geometry "$pet" | cut -d+ -f2-)" = "$1+$2" ]
}
# settles_at WHAT X Y: the pet comes to rest with its top left corner at X, Y within 3 s; a failure
# says where it was then.
settles_at() {
  if until_ok 3 at "$2" "$3"; then pass "$1"; else fail "$1" "wanted +$2+$3, got $(geometry "$pet")"; fi
}

drag_to 500 300
settles_at "left inside the monitor, the pet stays there" 240 100
drag_to 1279 799
settles_at "dragged past the right and bottom edges, the pet is back whole on the monitor" 760 400
drag_to 0 0
settles_at "dragged past the left and top edges, it is back whole on the monitor" 0 0
expect "standard error has no GDK critical" test "$(count_lines "$E2E_WORK/program.err" 'Gdk-CRITICAL')" = 0
finish
