#!/usr/bin/env bash
# scripts/run without a display: inside the rig's desktop (Xvfb, openbox, picom, bus, keyring,
# tray host), runs the program for a while, saves screenshots and quits it from the tray.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$REPO/tests/e2e/lib.sh"
seconds="${VELK_RUN_SECONDS:-60}"

if [ "$VELK_RUN_MODE" = dev ]; then
  source "$REPO/scripts/demo/service.sh"
  trap stop_demo_service EXIT
  start_demo_service "$E2E_BIN" "$E2E_WORK/demo"
fi

"$VELK_RUN_PROGRAM" > "$E2E_WORK/program.log" 2>&1 &
program=$!
echo "the program runs (pid $program); its output: $E2E_WORK/program.log"
sleep 3
screenshot "run-start"
echo "saved build/run/screenshots/run-start.png"
end=$((SECONDS + seconds))
shot=0
while [ "$SECONDS" -lt "$end" ] && kill -0 "$program" 2>/dev/null; do
  sleep 1
  if [ "$shot" = 0 ] && [ $((SECONDS + seconds - end)) -ge 15 ]; then
    screenshot "run-signed-in"
    tray_menu_picture "run-tray-menu" || true
    echo "saved build/run/screenshots/run-signed-in.png and run-tray-menu.png"
    shot=1
  fi
done
if kill -0 "$program" 2>/dev/null; then
  "$E2E_BIN/velk-tray-host" click Exit >/dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click 退出 >/dev/null 2>&1 ||
    kill "$program"
fi
set +e
wait "$program"
status=$?
set -e
tail -20 "$E2E_WORK/program.log"
echo "the program ended with exit code $status"
exit "$status"
