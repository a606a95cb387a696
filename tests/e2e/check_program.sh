#!/usr/bin/env bash
# The real program (development build) against the stand-in pet service: a signed-out start, a
# start with a stored credential and a remembered pet (channel, refresh, a pushed clip in the
# action log), a second launch, and quitting from the tray. The token appears in no output.
#
# The development build is VELK_E2E_DEV_BUILD (build/dev unless told, see build_dev_program in
# scripts/lib.sh); it talks to 127.0.0.1:48080 and 48182, where this check starts pet-service.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"

API="http://127.0.0.1:48080"
log_file="$XDG_DATA_HOME/com.quorral.velkorrin/logs/actions.log"
"$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null

# Whether the client window of the program with this exact title is mapped.
mapped() {  # pid title → IsViewable / IsUnMapped / none
  local id
  id="$(window_of "$1" "$2")"
  [ -n "$id" ] || { echo none; return; }
  xwininfo -id "$id" | awk '/Map State/{print $3}'
}
wait_mapped() {  # pid title state [seconds]
  local deadline=$((SECONDS + ${4:-20}))
  while [ "$SECONDS" -le "$deadline" ]; do
    [ "$(mapped "$1" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
tray_json() { "$E2E_BIN/velk-tray-host" show 2>/dev/null; }
menu_ids() { tray_json | jq -r '[.menu[] | select(.type != "separator") | .label] | join("|")'; }
wait_tray() {  # jq condition on the item, seconds
  local deadline=$((SECONDS + ${2:-20}))
  while [ "$SECONDS" -le "$deadline" ]; do
    tray_json | jq -e "$1" > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# ---- 1. A signed-out start ------------------------------------------------------------------------
"$E2E_BIN/velk-tray-host" wait 0 > /dev/null 2>&1 || true
"$DEV_PROGRAM" > "$E2E_WORK/run1.out" 2> "$E2E_WORK/run1.err" &
run1=$!
expect "signed out, the sign-in window is shown" wait_mapped "$run1" "登录Quorral" IsViewable 30
expect "signed out, the pet window is hidden" wait_mapped "$run1" "Quorral" IsUnMapped 5
expect "the tray host sees the item" wait_tray '.id != null' 20
labels="$(tray_json | jq -r '[.. | objects | select(has("label")) | .label] | join("|")')"
expect "the signed-out menu offers sign-in" grep -Eq '扫码登录…|Sign in with QR…' <<< "$labels"
expect "the signed-out menu has no sign-out" test "$(grep -Ec '退出登录|Sign out' <<< "$labels")" = 0
screenshot program-signed-out
tray_menu_picture program-signed-out-menu || true
quit_from_tray "$run1"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0
expect "quitting leaves no socket of the web processes' bus behind" no_web_bus_socket_of "$run1"

# ---- 2. A stored credential and a remembered pet --------------------------------------------------
token="e2e-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')"
store_credential "$token"
"$DEV_PROGRAM" > "$E2E_WORK/run2.out" 2> "$E2E_WORK/run2.err" &
run2=$!
expect "signed in, the pet window is shown" wait_mapped "$run2" "Quorral" IsViewable 30
expect "signed in, the sign-in window stays hidden" test "$(mapped "$run2" "登录Quorral")" = IsUnMapped
sessions_open() { curl -fsS "$API/__admin/push/sessions" | jq -e '[.[] | select(.accepted and .open and (.target | test("petId=7")))] | length > 0' > /dev/null; }
wait_until() { local deadline=$((SECONDS + $1)); shift; while [ "$SECONDS" -le "$deadline" ]; do "$@" && return 0; sleep 0.2; done; return 1; }
expect "the channel connects for the remembered pet" wait_until 20 sessions_open
expect "the refresh fills the pet submenu" wait_tray '[.. | objects | select(has("children")) | .children[]? | .label] | any(test("Mochi"))' 20
screenshot program-signed-in
tray_menu_picture program-signed-in-menu || true

clip="$API/clips/e2e.mp4"
curl -fsS -X POST -H 'Content-Type: application/json' "$API/__admin/push/send" \
  --data "$(jq -cn --arg url "$clip" '{kind:"text",data:({data:{petId:7,generatedVideoUrl:$url,action:"walk"}}|tojson)}')" > /dev/null
expect "a pushed clip writes its action line" wait_for_line "$log_file" "\[动作\] petId=7 action=walk 片段数=1 首帧=$clip" 15

# A second launch hands over, ends with 0 and brings the pet window forward.
"$E2E_BIN/velk-tray-host" click "Show / Hide Pet" > /dev/null 2>&1 || "$E2E_BIN/velk-tray-host" click "显示 / 隐藏宠物" > /dev/null 2>&1 || true
expect "the tray's show/hide hides the pet" wait_mapped "$run2" "Quorral" IsUnMapped 10
second=0
timeout 20 "$DEV_PROGRAM" > "$E2E_WORK/run3.out" 2> "$E2E_WORK/run3.err" || second=$?
expect "a second launch exits 0 (got $second)" test "$second" = 0
expect "the second launch brings the pet window forward" wait_mapped "$run2" "Quorral" IsViewable 10

quit_from_tray "$run2"
expect "quitting from the tray ends with exit code 0 (got $code)" test "$code" = 0

for f in "$E2E_WORK"/run*.out "$E2E_WORK"/run*.err "$log_file"; do
  expect "the token is not in $(basename "$f")" test "$(grep -c -F "$token" "$f" 2>/dev/null || true)" = 0
done
finish
