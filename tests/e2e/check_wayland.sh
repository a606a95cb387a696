#!/usr/bin/env bash
# The program on pure Wayland: a headless weston (pixman renderer, no X display, no layer-shell)
# as a new user's session would run it. The sign-in window shows its QR code on the compositor's
# screen, the demo account signs in by the pretend phone, the channel connects, and standard
# error says once that always-on-top is not available here.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"

start_demo
start_weston velk-weston
err="$E2E_WORK/program.err"
env -u DISPLAY "$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$err" &
program=$!
WL_PIDS+=($program)

expect "the sign-in page asks the stand-in for a QR session" until_ok 30 session_waiting
qr_on_screen() {
  wayland_screenshot "$E2E_SHOTS/wayland-sign-in.png" &&
    [ "$(zbarimg -q --raw "$E2E_SHOTS/wayland-sign-in.png" 2>/dev/null | head -1)" = "$(newest_session | jq -r .qrContent)" ]
}
expect "the sign-in window shows the session's QR code on the Wayland screen" until_ok 15 qr_on_screen
expect "the phone confirms the demo account" sign_in_by_phone
expect "the demo account is signed in" until_ok 15 signed_in
expect "the channel connects" until_ok 20 channel_open
wayland_screenshot "$E2E_SHOTS/wayland-signed-in.png" || true
expect "standard error says always-on-top is not available, once" \
  test "$(count_lines "$err" 'always-on-top is not available in this session')" = 1
expect "no GDK critical but the toolkit's own keymap lookups without a seat" no_own_gdk_criticals "$err"
quit_from_tray "$program"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
finish
