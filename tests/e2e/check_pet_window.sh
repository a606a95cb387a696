#!/usr/bin/env bash
# The pet window on X11 (openbox and picom) under a user's hands, with the real program
# (development build) signed in: a quick click does not glue the pet to the pointer while a held
# drag still moves it, a hide and show from the tray puts it back where it was, and click-through
# still lets clicks pass after a hide and show.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"

"$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
service_pid=$!
program=""
trap 'kill "$program" "$service_pid" 2>/dev/null; wait "$program" "$service_pid" 2>/dev/null || true' EXIT
wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null

token="e2e-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')"
store_credential "$token"
"$E2E_BIN/velk-tray-host" wait 0 > /dev/null 2>&1 || true
"$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
program=$!

pet=""
find_pet() { pet="$(window_of "$program" Quorral)"; [ -n "$pet" ]; }
expect "signed in, the pet window exists" until_ok 30 find_pet
[ -n "$pet" ] || finish
place() { xwininfo -id "$pet" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} END{print x","y}'; }
size() { xwininfo -id "$pet" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w"x"h}'; }
mapped() { xwininfo -id "$pet" | awk '/Map State/{print $3}'; }
# The page sizes its window from the scale setting once it runs: then it answers presses.
expect "the pet page has sized its window" test "$(settled 30 520x400 size)" = 520x400
centre() { IFS=, read -r px py <<< "$(place)"; cx=$((px + 260)) cy=$((py + 200)); }
# slide DX DY: the pointer from the pet's middle by DX, DY in ten steps.
slide() { local i; for i in $(seq 1 10); do xdotool mousemove $((cx + i * $1 / 10)) $((cy + i * $2 / 10)); sleep 0.03; done; }

# A click released before the page's drag request arrives starts no move.
centre
before="$(place)"
xdotool mousemove "$cx" "$cy" click 1
sleep 1  # the page's request has long come and gone: nothing would show a refusal sooner
slide 200 0
sleep 0.5
expect "after a quick click, a pointer move leaves the pet where it was ($before, now $(place))" test "$(place)" = "$before"
sleep 0.5  # well past the double-click time, so the next press is a press of its own

# A held drag moves it.
centre
before="$(place)"
xdotool mousemove "$cx" "$cy" mousedown 1
sleep 0.3
slide 120 80
xdotool mouseup 1
moved() { IFS=, read -r nx ny <<< "$(place)"; [ $((nx - px)) -ge 100 ] && [ $((ny - py)) -ge 60 ]; }
expect "a held drag moves the pet (from $before)" until_ok 5 moved

# Hidden and shown from the tray, it comes back where it was.
toggle() { "$E2E_BIN/velk-tray-host" activate > /dev/null 2>> "$E2E_WORK/tray.err"; }
xdotool mousemove 5 5
here="$(place)"
toggle
expect "the tray hides the pet" test "$(settled 10 IsUnMapped mapped)" = IsUnMapped
toggle
expect "the tray shows the pet again" test "$(settled 10 IsViewable mapped)" = IsViewable
expect "shown again, the pet is where it was hidden ($here)" test "$(settled 5 "$here" place)" = "$here"

# Click-through from the pet's menu (its second item), then a hide and show: the window under
# the pointer, as the X server delivers clicks, is still not the pet.
frame_of() {  # the pet's top-level window on the root: openbox's frame around it
  local id="$1" parent
  while parent="$(xwininfo -id "$id" -children | awk '/Parent window id:/{print $4}')" &&
    [ -n "$parent" ] && [ "$parent" != "$(xwininfo -root | awk '/Window id:/{print $4}')" ]; do
    id="$parent"
  done
  printf '%d\n' "$id"
}
under_pointer() { xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p'; }
takes_clicks() {  # "pet" when a click at the pet's middle would reach it or its frame
  local w; w="$(under_pointer)"
  [ "$w" = "$((pet))" ] || [ "$w" = "$(frame_of "$pet")" ] && echo pet || echo below
}
centre
xdotool mousemove "$cx" "$cy"
expect "the pet takes the clicks over it" test "$(takes_clicks)" = pet
xdotool click 3
sleep 1
xdotool mousemove $((cx + 40)) $((cy + 53))
sleep 0.3
screenshot pet-window-menu
xdotool click 1
xdotool mousemove "$cx" "$cy"
expect "with click-through on, clicks pass to the window below" test "$(settled 5 below takes_clicks)" = below
xdotool mousemove 5 5
toggle
expect "the tray hides the click-through pet" test "$(settled 10 IsUnMapped mapped)" = IsUnMapped
toggle
expect "the tray shows the click-through pet again" test "$(settled 10 IsViewable mapped)" = IsViewable
xdotool mousemove "$cx" "$cy"
sleep 0.5
expect "shown again, clicks still pass to the window below" test "$(takes_clicks)" = below

quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
finish
