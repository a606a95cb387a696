#!/usr/bin/env bash
# A Wayland session that also offers X (a headless weston with XWayland): the program is an X
# client there, so the pet window is an X11 window that the window manager is asked to keep
# above (_NET_WM_STATE_ABOVE). The sign-in window shows, the demo account signs in, the channel
# connects, and no GDK critical of the program's own appears. A GDK_BACKEND the user set still
# wins: with GDK_BACKEND=wayland the program is a Wayland client of the same session.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"

start_demo
start_weston velk-weston-x --xwayland
export DISPLAY="$WESTON_X_DISPLAY"

# The program's X window with exactly this title is mapped; the pet window is kept above.
mapped() { local id; id="$(window_of "$1" "$2")" && [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; }
above() { local id; id="$(window_of "$1" Quorral)" && [ -n "$id" ] && xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }

err="$E2E_WORK/program.err"
"$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$err" &
program=$!
WL_PIDS+=($program)
expect "the sign-in window is an X11 window on XWayland and shows" until_ok 30 mapped "$program" 登录Quorral
expect "the sign-in page asks the stand-in for a QR session" until_ok 20 session_waiting
wayland_screenshot "$E2E_SHOTS/xwayland-sign-in.png" || true
expect "the phone confirms the demo account" sign_in_by_phone
expect "the demo account is signed in" until_ok 15 signed_in
expect "the channel connects" until_ok 20 channel_open
expect "the pet window is an X11 window and shows" until_ok 15 mapped "$program" Quorral
# Weston's window manager for XWayland keeps no window above others (it lists no
# _NET_WM_STATE_ABOVE and clears the state); KWin's and Mutter's do. Where the manager can, the
# pet holds the state; where it cannot, the program says so.
if xprop -root _NET_SUPPORTED | grep -q _NET_WM_STATE_ABOVE; then
  expect "the pet window stays above (_NET_WM_STATE_ABOVE)" until_ok 5 above "$program"
  expect "nothing says always-on-top is unavailable" test "$(count_lines "$err" 'always-on-top is not available')" = 0
else
  expect "standard error says once that this window manager keeps no window above" \
    test "$(count_lines "$err" 'always-on-top is not available in this session: the window manager does not keep windows above others')" = 1
fi
wayland_screenshot "$E2E_SHOTS/xwayland-signed-in.png" || true
# The program is an X client; its web process, a GTK client of its own, may take the seatless
# Wayland display.
expect "no GDK critical but the toolkit's own keymap lookups without a seat" no_own_gdk_criticals "$err"
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0

# The user's GDK_BACKEND stands: the same session, the program on Wayland.
err2="$E2E_WORK/program-wayland.err"
GDK_BACKEND=wayland "$DEV_PROGRAM" > "$E2E_WORK/program-wayland.out" 2> "$err2" &
program=$!
WL_PIDS+=($program)
expect "with GDK_BACKEND=wayland it says always-on-top is not available" \
  wait_for_line "$err2" 'always-on-top is not available in this session' 30
expect "with GDK_BACKEND=wayland the program has no X11 window" test -z "$(xdotool search --pid "$program" 2>/dev/null)"
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
finish
