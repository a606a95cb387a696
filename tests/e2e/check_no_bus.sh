#!/usr/bin/env bash
# Without a session bus (an address where none listens; an unset one would be autolaunched
# through X11) the program still runs its windows and says on standard error that
# single instance and the tray are unavailable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

log="$E2E_WORK/no-bus.log"
DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-bus-here" "$E2E_BIN/velk-desk-probe" tray > "$log" 2>&1 &
probe=$!
trap 'kill $probe 2>/dev/null || true; wait $probe 2>/dev/null || true' EXIT

expect "set-up ran and created the tray icon" wait_for_line "$log" '^DESK \{"ready":"tray"' 20
expect "standard error names what is missing" wait_for_line "$log" 'single instance and the tray are unavailable' 5
expect "the window's page still talks to the native side" wait_for_line "$log" '^DESK \{"nativeSaw":"from the page"\}' 30
screenshot no-bus
expect "no tray item reached the host" test "$(count_lines "$E2E_HOST_LOG" '^registered ')" -eq 0
kill "$probe" 2>/dev/null || true
finish
