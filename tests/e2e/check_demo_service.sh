#!/usr/bin/env bash
# The demo account of scripts/run (scripts/demo/service.sh) on the stand-in: its push service
# answers the program's heartbeat, so the demo's channel is not given up as silent every 70 s.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"
source "$REPO/scripts/demo/service.sh"   # DEMO_API, demo_admin, load_demo_account

"$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null
load_demo_account

answer="$("$REPO/tests/e2e/ws_ping.py" 127.0.0.1 48182 5 2>&1)" || true
expect "the demo's push service answers a heartbeat (got: $answer)" test "$answer" = '{"type":"pong"}'
finish
