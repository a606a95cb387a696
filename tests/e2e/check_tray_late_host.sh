#!/usr/bin/env bash
# A tray host that starts after the program (as on a desktop whose panel comes up late, or
# restarts) still gets the icon: the item registers when the watcher appears. Runs on a session
# bus of its own, so the rig's tray host is not there at first.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

inner="$E2E_WORK/late-host.sh"
cat > "$inner" <<'INNER'
set -u
log="$E2E_WORK/late-probe.log" host_log="$E2E_WORK/late-host.log"
"$E2E_BIN/velk-desk-probe" tray > "$log" 2>&1 &
probe=$!
for _ in $(seq 400); do grep -q '"ready":"tray"' "$log" && break; sleep 0.05; done
grep -q '"ready":"tray"' "$log" || { echo "the probe did not start"; kill $probe; exit 1; }
"$E2E_BIN/velk-tray-host" serve > "$host_log" 2>&1 &
host=$!
status=0
"$E2E_BIN/velk-tray-host" wait 10 > /dev/null || status=1
[ $status -eq 0 ] && "$E2E_BIN/velk-tray-host" show > "$E2E_WORK/late-item.json" || status=1
# The host goes away and comes back: the item registers again.
kill $host; wait $host 2>/dev/null
"$E2E_BIN/velk-tray-host" serve > "$host_log.2" 2>&1 &
host=$!
[ $status -eq 0 ] && { "$E2E_BIN/velk-tray-host" wait 10 > /dev/null || status=2; }
kill $probe $host 2>/dev/null; wait $probe $host 2>/dev/null
exit $status
INNER
code=0
dbus-run-session -- bash "$inner" > "$E2E_WORK/late.out" 2>&1 || code=$?
expect "the late host sees the item" test "$code" -ne 1
expect "a restarted host sees it again" test "$code" -eq 0
expect "the item it sees is main-tray" test "$(json_get "$(cat "$E2E_WORK/late-item.json" 2>/dev/null || echo '{}')" .id)" = main-tray
expect "meanwhile the program said the icon waits for a host" \
  grep -q 'no tray host on the session bus yet' "$E2E_WORK/late-probe.log"
finish
