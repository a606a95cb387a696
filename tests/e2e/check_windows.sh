#!/usr/bin/env bash
# The desktop backend on a real display, driven through the probe host: the three windows of the
# table with their sizes and flags, the pages and their requests, events from a worker thread,
# refused calls and navigations, and the single instance.
#
# Inside the end-to-end rig (tests/e2e/rig.sh tests/e2e/check_windows.sh) it uses the rig's
# display, bus and probe host; started alone it first brings up Xvfb, openbox, picom and a
# session bus of its own in a throwaway home.
# Ends with "N passed, N failed"; exits 1 when an expectation failed.
set -u

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SELF="$REPO/tests/e2e/check_windows.sh"
SHOTS="${E2E_SHOTS:-$REPO/build/e2e/screenshots}"

# ---- Standalone: a display, a window manager, a compositor and a bus of our own ----------------
source "$REPO/tests/e2e/own_session.sh"
source "$REPO/tests/e2e/report.sh"
source "$REPO/tests/e2e/wait.sh"
source "$REPO/tests/e2e/x11.sh"
velk_own_session "$SELF" "$@"

# ---- The checks ---------------------------------------------------------------------------------
start_host_check velk-probe-host "${PROBE_HOST:-}" velk-probe

# Waits until the host's output has a PROBE line that the jq filter selects; prints it.
wait_line() {  # file filter [seconds]
  local file="$1" filter="$2" limit="${3:-20}" line
  for _ in $(seq $((limit * 10))); do
    line="$(sed -n 's/^PROBE //p' "$file" | jq -c "select($filter)" 2> /dev/null | head -1)"
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print w"x"h"+"x"+"y}'; }
map_state() { xwininfo -id "$1" | awk '/Map State/{print $3}'; }
decorated() {  # "no" when the Motif hints ask for no frame
  local hints
  hints="$(xprop -id "$1" _MOTIF_WM_HINTS 2> /dev/null | sed -n 's/.* = //p')"
  if [ -n "$hints" ] && [ $(( $(cut -d, -f1 <<< "$hints") & 2 )) -ne 0 ] && [ "$(cut -d, -f3 <<< "$hints" | tr -d ' ')" = "0x0" ]; then
    echo no
  else
    echo yes
  fi
}
fixed_size() {  # "WxH" when the minimum and maximum sizes are the same, else "resizable"
  local hints min max
  hints="$(xprop -id "$1" WM_NORMAL_HINTS)"
  min="$(sed -n 's/.*minimum size: \([0-9]*\) by \([0-9]*\).*/\1x\2/p' <<< "$hints")"
  max="$(sed -n 's/.*maximum size: \([0-9]*\) by \([0-9]*\).*/\1x\2/p' <<< "$hints")"
  if [ -n "$min" ] && [ "$min" = "$max" ]; then echo "$min"; else echo resizable; fi
}
has_state() { xprop -id "$1" _NET_WM_STATE | grep -q "$2" && echo yes || echo no; }
# The page's latest word on its window's focus (true or false), from the host's output.
page_focus() {  # label
  sed -n 's/^PROBE //p' "$out" | jq -r "select(.window == \"$1\" and has(\"focus\")) | .focus" 2> /dev/null | tail -1
}
active_window() { printf '%d\n' "$(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# //p')" 2> /dev/null; }
# Whether the window holds the keyboard as a close key finds it: it is the window manager's active
# window (the one openbox's Alt+F4 closes), it has the X input focus, and its page says so.
holds_keyboard() {  # id label
  [ "$(active_window)" = "$1" ] && [ "$(xdotool getwindowfocus 2> /dev/null)" = "$1" ] && [ "$(page_focus "$2")" = true ]
}
# The window manager's close (openbox: Alt+F4), which sends the focused window a delete request.
# Shown windows take the focus as they are mapped and in turn, so the key is pressed only once
# the window holds the keyboard: pressed earlier, it closes whichever window held it then.
close_by_keyboard() {  # id label
  xdotool windowactivate "$1" 2>> "$work/xdotool.err"
  until_ok 10 holds_keyboard "$1" "$2" ||
    echo "($2 does not hold the keyboard: active $(active_window), focus $(xdotool getwindowfocus 2> /dev/null), page $(page_focus "$2"))"
  xdotool key --clearmodifiers alt+F4 2>> "$work/xdotool.err"
}

out="$work/first.out"
(cd "$work" && exec "$HOST" > "$out" 2> "$work/first.err") &
host_pid=$!

ready="$(wait_line "$out" '.ready' 30)" || { fail "start" "no ready line; stderr: $(tail -5 "$work/first.err")"; finish; }
check "windows are made in the table's order" "$(jq -c .ready <<< "$ready")" '["pet","login","settings"]'

for label in pet login settings; do
  line="$(wait_line "$out" ".loaded and .window == \"$label\"" 20)"
  check "$label page reads its label before its scripts run" "$(jq -r .labelAtStart <<< "${line:-null}")" "$label"
  check "$label page comes from the own origin" "$(jq -r .origin <<< "${line:-null}")" "velk://localhost"
done

# The three views share one web process.
tree() { local child; echo "$1"; for child in $(pgrep -P "$1"); do tree "$child"; done; }
web_processes=0
for pid in $(tree "$host_pid"); do
  [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = "WebKitWebProces" ] && web_processes=$((web_processes + 1))
done
check "the three windows share one web process" "$web_processes" 1

pet="$(window_of "$host_pid" "Quorral")"
login="$(window_of "$host_pid" "登录Quorral")"
settings="$(window_of "$host_pid" "Quorral设置")"
check "the three windows exist" "$([ -n "$pet" ] && [ -n "$login" ] && [ -n "$settings" ] && echo yes)" yes
if [ -n "$pet" ] && [ -n "$login" ] && [ -n "$settings" ]; then
  check "only pet is mapped at start" "$(map_state "$pet") $(map_state "$login") $(map_state "$settings")" \
    "IsViewable IsUnMapped IsUnMapped"
  pet_geometry="$(geometry "$pet")"
  check "pet is 260 x 200" "${pet_geometry%%+*}" "260x200"
  check "pet cannot be resized" "$(fixed_size "$pet")" "260x200"
  check "pet has no frame" "$(decorated "$pet")" no
  check "pet stays above" "$(has_state "$pet" _NET_WM_STATE_ABOVE)" yes
  check "pet has no taskbar entry" "$(has_state "$pet" _NET_WM_STATE_SKIP_TASKBAR)" yes
  check "pet has no pager entry" "$(has_state "$pet" _NET_WM_STATE_SKIP_PAGER)" yes
  check "pet asks for no shadow" "$(xprop -id "$pet" _COMPTON_SHADOW | sed -n 's/.* = //p')" 0
  check "pet uses a visual with alpha" "$(xwininfo -id "$pet" | awk '/Depth:/{print $2}')" 32
  check "login is 400 x 450" "$(geometry "$login" | cut -d+ -f1)" "400x450"
  check "settings is 820 x 680" "$(geometry "$settings" | cut -d+ -f1)" "820x680"
fi

probe="$(wait_line "$out" '.probe' 20)" || fail "probe" "no probe line; stderr: $(tail -5 "$work/first.err")"
p() { jq -c ".probe.$1" <<< "${probe:-{\}}"; }
check "an invoke round-trips JSON" "$(p echo)" true
check "a 2 MiB bytes reply arrives intact" "$(p bytes)" true
check "a bytes request arrives intact" "$(p upload)" true
check "work handed to the main thread runs there in order" "$(p mainOrder)" '{"inOrder":true,"onMain":true}'
check "an unknown command is rejected" "$(p notFound)" '"Command no_such_command not found"'
check "minimize is refused" "$(p minimize)" '"window.minimize not allowed"'
check "moving a window is refused" "$(p move)" '"window.set_position not allowed"'
check "the opener refuses a file: URL" "$(p fileUrl)" '"opener.open_url not allowed for this url: file:///etc/passwd"'
check "the windows are listed" "$(p windows)" '["pet","login","settings"]'
check "login is not visible" "$(p loginVisible)" false
check "the version" "$(p version)" '"1.0.0"'
check "the settings store keeps a value" "$(p store)" '[[1,"two"],true]'
check "a store path outside the settings folder is refused" "$(p storeEscape)" '"store path not allowed: ../escape.json"'
check "a request to another origin gets no answer" "$([ "$(p otherOrigin)" != '"answered"' ] && echo refused)" refused
grep -q "velk://otherhost/ipc/echo: request to another origin refused" "$work/first.err" &&
  pass "the other origin's request is refused natively" || fail "other origin" "no refusal on stderr"

emitted="$(wait_line "$out" '.emitted' 10)"
check "the event is emitted off the main thread" "$(jq -c .onMainThread <<< "${emitted:-null}")" false
for label in pet login settings; do
  line="$(wait_line "$out" ".event == \"probe-event\" and .window == \"$label\"" 10)"
  check "the worker's event reaches $label" "$(jq -c .payload <<< "${line:-null}")" '{"from":"worker","n":7}'
done
stayed="$(wait_line "$out" '.stayed' 10)"
check "navigation away from the own origin is refused" "$(jq -r .stayed <<< "${stayed:-null}")" "velk://localhost/index.html"

if [ -n "$pet" ]; then
  sleep 0.5
  import -window root -crop "$pet_geometry" "$SHOTS/probe-pet.png" 2> /dev/null &&
    pass "pet screenshot saved ($SHOTS/probe-pet.png)" || fail "screenshot" "import failed"
fi

# Pressing on the pet and moving the pointer moves the window (the page asks to start dragging).
if [ -n "$pet" ]; then
  IFS='x+' read -r pw ph px py <<< "$pet_geometry"
  xdotool mousemove $((px + pw / 2)) $((py + ph / 2)) mousedown 1
  line="$(wait_line "$out" '.dragging' 10)"
  check "the page starts dragging its window" "$(jq -c .dragging <<< "${line:-null}")" true
  for step in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove $((px + pw / 2 + step * 12)) $((py + ph / 2 + step * 8)); sleep 0.05; done
  xdotool mouseup 1
  dragged() {
    local nx ny
    IFS='x+' read -r _ _ nx ny <<< "$(geometry "$pet")"
    [ $((nx - px)) -ge 60 ] && [ $((ny - py)) -ge 40 ] && echo moved || echo "from $px,$py to $nx,$ny"
  }
  check "dragging moves the pet" "$(settled 5 moved dragged)" moved

  kill -USR2 "$host_pid"
  line="$(wait_line "$out" '.resized' 10)"
  check "the page sets size, always on top and click-through" "$(jq -c .resized <<< "${line:-null}")" true
  size_of() { geometry "$1" | cut -d+ -f1; }
  check "set_size gives the logical size" "$(settled 5 300x230 size_of "$pet")" "300x230"
  check "the pet no longer stays above" "$(settled 5 no has_state "$pet" _NET_WM_STATE_ABOVE)" no
  # Click-through: a press on the pet no longer reaches its page.
  IFS='x+' read -r pw ph px py <<< "$(geometry "$pet")"
  xdotool mousemove $((px + pw / 2)) $((py + ph / 2)) click 1
  sleep 1.5
  check "a click-through pet lets presses pass" "$(sed -n 's/^PROBE //p' "$out" | jq -c 'select(.dragging)' | wc -l)" 1
fi

# A second launch hands its arguments and folder over and ends with 0, without a window.
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && timeout 20 "$HOST" --from-second "two words" > "$work/second.out" 2> "$work/second.err")
check "a second launch exits 0" "$?" 0
check "the second launch made no window" "$(grep -c '"ready"' "$work/second.out")" 0
second="$(wait_line "$out" '.secondLaunch' 10)"
check "the first instance gets the arguments" "$(jq -c '.secondLaunch.args[1:]' <<< "${second:-null}")" '["--from-second","two words"]'
check "the first instance gets the working folder" "$(jq -r .secondLaunch.cwd <<< "${second:-null}")" "$work/elsewhere"

# Shown, login and settings are centred and cannot be resized; a focus change reaches the page.
kill -USR1 "$host_pid"
wait_line "$out" '.shown' 10 > /dev/null
screen="$(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w" "h}')"
for pair in "login:$login:400:450" "settings:$settings:820:680"; do
  IFS=: read -r label id w h <<< "$pair"
  [ -n "$id" ] || continue
  check "$label is mapped when shown" "$(settled 5 IsViewable map_state "$id")" IsViewable
  check "$label cannot be resized" "$(fixed_size "$id")" "${w}x$h"
  centred() {  # id w h: "yes" once the window manager has placed it in the middle
    local x y sw sh dx dy
    read -r x y <<< "$(geometry "$1" | awk -F'[x+]' '{print $3" "$4}')"
    read -r sw sh <<< "$screen"
    dx=$(( x - (sw - $2) / 2 )); dy=$(( y - (sh - $3) / 2 ))
    [ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ] && echo yes || echo "off by $dx,$dy"
  }
  check "$label is centred" "$(settled 5 yes centred "$id" "$w" "$h")" yes
  check "$label has a frame" "$(decorated "$id")" yes
  check "the window manager offers $label no maximize or resize" \
    "$(xprop -id "$id" _NET_WM_ALLOWED_ACTIONS | grep -cE 'MAXIMIZE|RESIZE')" 0
  xdotool windowsize "$id" $((w + 200)) $((h + 100)) 2> /dev/null
  sleep 0.3
  check "$label keeps its size when asked to resize" "$(geometry "$id" | cut -d+ -f1)" "${w}x$h"
done
if [ -n "$login" ]; then
  xdotool windowactivate "$login" 2>> "$work/xdotool.err"
  # Its page's latest focus line, not any: login had the focus for a moment when it was shown.
  check "a focus change reaches the focused window's page" "$(settled 10 true page_focus login)" true
fi
import -window root "$SHOTS/probe-all-windows.png" 2> /dev/null

# Closing login is refused by the host's handler: the window hides and stays.
if [ -n "$login" ]; then
  close_by_keyboard "$login" login
  line="$(wait_line "$out" '.closeRefused == "login"' 10)"
  check "a refused close keeps the window" "$(jq -r .closeRefused <<< "${line:-null}")" login
  check "the refused window is hidden, not gone" "$(settled 5 IsUnMapped map_state "$login")" IsUnMapped
fi

# A window without a close handler closes for good; the program keeps running.
if [ -n "$pet" ]; then
  close_by_keyboard "$pet" pet
  for _ in $(seq 50); do xwininfo -id "$pet" > /dev/null 2>&1 || break; sleep 0.1; done
  check "closing pet destroys its window" "$(xwininfo -id "$pet" > /dev/null 2>&1 && echo exists || echo gone)" gone
  check "the program runs on without pet" "$(kill -0 "$host_pid" 2> /dev/null && echo running)" running
fi

kill -TERM "$host_pid"
for _ in $(seq 100); do kill -0 "$host_pid" 2> /dev/null || break; sleep 0.1; done
wait "$host_pid"
check "the event loop ends with exit code 0" "$?" 0
host_pid=

# Without a session bus the program still runs and says what it cannot do.
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$HOST" > "$work/nobus.out" 2> "$work/nobus.err" &
host_pid=$!
wait_line "$work/nobus.out" '.ready' 30 > /dev/null && pass "it runs without a session bus" || fail "no bus" "no ready line"
grep -q "single instance and the tray are unavailable" "$work/nobus.err" &&
  pass "it says single instance and the tray are unavailable" || fail "no bus" "$(tail -3 "$work/nobus.err")"
kill -TERM "$host_pid"
wait "$host_pid"
host_pid=

finish
