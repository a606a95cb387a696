#!/usr/bin/env bash
# The URL opener hands the URL to the desktop's default handler as one argument; reveal asks the
# file manager to show the file selected and, with no file manager on the bus, opens its folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

opened="$E2E_WORK/opened.log"
opened_bus="$E2E_WORK/opened-bus.log"
: > "$opened"
cat > "$E2E_WORK/record-open.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\${DBUS_SESSION_BUS_ADDRESS-unset}" > "$opened_bus"
{ for a in "\$@"; do printf 'arg=%s\n' "\$a"; done; echo end; } >> "$opened"
SCRIPT
chmod +x "$E2E_WORK/record-open.sh"
mkdir -p "$XDG_DATA_HOME/applications"
cat > "$XDG_DATA_HOME/applications/velk-test-opener.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=test opener
Exec=$E2E_WORK/record-open.sh %u
MimeType=x-scheme-handler/https;inode/directory;
NoDisplay=true
ENTRY
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/https=velk-test-opener.desktop
inode/directory=velk-test-opener.desktop
LIST

url='https://example.com/a?b=1&c=$(touch pwned);x'
expect "open_url succeeds" "$E2E_BIN/velk-desk-probe" open "$url"
# The handler writes "end" after its last argument: then the whole list is there to compare.
wait_for_line "$opened" '^end$' 10 > /dev/null || true
got_url_as_one_argument() { test "$(cat "$opened")" = "$(printf 'arg=%s\nend' "$url")"; }
expect "the handler got the URL as one argument" got_url_as_one_argument
expect "nothing in it was run by a shell" test ! -e pwned -a ! -e "$HOME/pwned"

# A running program gives its web processes a filtered bus of their own; what it starts itself
# still gets the program's session bus. Killed, it leaves no proxy of that bus behind.
: > "$opened"
probe_log="$E2E_WORK/open-with-window.log"
"$E2E_BIN/velk-desk-probe" open-with-window "$url" > "$probe_log" 2>&1 &
probe=$!
expect "open_url succeeds in a program with a web view" wait_for_line "$probe_log" '^DESK \{"open":true' 30
wait_for_line "$opened" '^end$' 10 > /dev/null || true
expect "the handler got the URL as one argument" got_url_as_one_argument
expect "the handler got the program's session bus (got $(cat "$opened_bus"))" \
  test "$(cat "$opened_bus")" = "$DBUS_SESSION_BUS_ADDRESS"
expect "the web processes' bus proxy runs" test -n "$(web_bus_proxy_of "$probe")"
kill -KILL "$probe"; wait "$probe" 2>/dev/null || true
expect "killed, the program leaves no bus proxy behind" until_ok 5 no_web_bus_proxy_of "$probe"

target="$E2E_WORK/logs dir/actions.log"
mkdir -p "$(dirname "$target")"
fm_log="$E2E_WORK/file-manager.log"
"$E2E_BIN/velk-tray-host" file-manager > "$fm_log" 2>&1 &
fm=$!
wait_for_line "$fm_log" '^file manager' > /dev/null
expect "reveal succeeds" "$E2E_BIN/velk-desk-probe" reveal "$target"
expect "the file manager was asked to show the file itself" \
  wait_for_line "$fm_log" "^ShowItems file://$E2E_WORK/logs%20dir/actions.log$" 5
kill "$fm"; wait "$fm" 2>/dev/null || true

# A busy file manager that holds the call: reveal returns at once (the main loop is not held),
# and the answer that comes later is taken, so the folder is not opened as well.
release="$E2E_WORK/release-file-manager"
"$E2E_BIN/velk-tray-host" file-manager-held "$release" > "$fm_log" 2>&1 &
fm=$!
wait_for_line "$fm_log" '^file manager' > /dev/null
: > "$opened"
probe_log="$E2E_WORK/reveal-busy.log"
"$E2E_BIN/velk-desk-probe" reveal "$target" > "$probe_log" 2>&1 &
probe=$!
expect "the file manager holds the call" wait_for_line "$fm_log" "^ShowItems file://" 5
expect "reveal returned while the file manager held the call" wait_for_line "$probe_log" '^DESK \{"reveal":true\}' 5
touch "$release"
expect "the file manager answered" wait_for_line "$fm_log" '^answered$' 5
wait "$probe"
expect "the late answer was taken: the folder was not opened" test ! -s "$opened"
kill "$fm"; wait "$fm" 2>/dev/null || true

: > "$opened"
expect "without a file manager reveal still succeeds" "$E2E_BIN/velk-desk-probe" reveal "$target"
wait_for_line "$opened" '^end$' 10 > /dev/null || true
expect "and opens the folder instead" wait_for_line "$opened" "^arg=(file://)?$E2E_WORK/logs( |%20)dir/?$" 10
expect "as its one argument" test "$(grep -c '^arg=' "$opened")" = 1
finish
