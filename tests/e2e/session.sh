#!/usr/bin/env bash
# The inside of the rig's bus session: the keyring and the tray host, then the check.
set -euo pipefail
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# A fresh login keyring, created and unlocked with a password of this run only.
PW="$(head -c 18 /dev/urandom | base64)"
# In the foreground the daemon stays our child, so it is ended by its own pid.
printf %s "$PW" | gnome-keyring-daemon --foreground --unlock --components=secrets > "$E2E_WORK/keyring.env" 2> "$E2E_WORK/keyring.log" &
pids+=($!)
unset PW
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done
eval "$(sed -n 's/^\([A-Z_]*\)=\(.*\)$/export \1="\2"/p' "$E2E_WORK/keyring.env")"

"$E2E_BIN/velk-tray-host" serve > "$E2E_HOST_LOG" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^watching' "$E2E_HOST_LOG" 2>/dev/null && break; sleep 0.05; done
grep -q '^watching' "$E2E_HOST_LOG" || { echo "rig: the tray host did not start" >&2; cat "$E2E_HOST_LOG" >&2; exit 2; }

set +e
bash "$E2E_CHECK" "$@"
status=$?
set -e
exit "$status"
