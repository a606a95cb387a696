# The demo account on the stand-in pet service (sourced by scripts/run).
#
#   start_demo_service BIN_DIR WORK_DIR   starts pet-service on 127.0.0.1:48080 (API) and 48182
#                                         (push), makes the demo clips and loads the account
#   stop_demo_service                     ends what start_demo_service started
#
# The account: two pets, a clip of each action of the behaviour profile (scripts/demo/clips.sh:
# a drawn creature on a green backdrop for the pet window's keying to take out), the profile, and a
# QR sign-in that a pretend phone confirms a few seconds after the sign-in window asks for it.

DEMO_API="http://127.0.0.1:48080"
DEMO_PIDS=()

demo_admin() {  # demo_admin METHOD PATH [JSON]
  curl -fsS -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$DEMO_API$2" >/dev/null
}

source "$(dirname "${BASH_SOURCE[0]}")/clips.sh"
# Made once per drawing, beside the builds, and kept between runs.
DEMO_CLIPS="${DEMO_CLIPS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/demo-clips}"

load_demo_account() {
  local clips="$DEMO_CLIPS" file
  make_demo_clips "$clips"
  for file in mochi-idle mochi-walk mochi-seat bean-idle bean-walk bean-seat; do
    curl -fsS -X PUT --data-binary "@$clips/$file.mp4" "$DEMO_API/__admin/file?path=/clips/$file.mp4&type=video/mp4" >/dev/null
  done
  local pets='{"code":0,"msg":"ok","data":[{"id":7,"name":"Mochi","nickName":"麻薯","img":"","isCurrent":1},{"id":8,"name":"Bean","nickName":"豆豆","img":"","isCurrent":0}]}'
  demo_admin POST /__admin/reply "$(jq -cn --arg body "$pets" '{method:"GET",path:"/pet-api/baby/babyList",body:$body}')"
  local latest="{\"code\":0,\"msg\":\"ok\",\"data\":{\"generatedVideoUrl\":\"$DEMO_API/clips/mochi-idle.mp4\"}}"
  demo_admin POST /__admin/reply "$(jq -cn --arg body "$latest" '{method:"GET",path:"/pet-api/lot/getPetLatestPosture/V2",body:$body}')"
  local profile
  profile=$(jq -cn --arg base "$DEMO_API/clips" '{code:0,msg:"ok",data:{
      clips:[{url:($base+"/mochi-idle.mp4"),clipKey:"idle"},{url:($base+"/mochi-walk.mp4"),clipKey:"walk"},
             {url:($base+"/mochi-seat.mp4"),clipKey:"seat"}],
      rules:{enabled:true,cooldownMs:8000,restGroomMs:20000,restSleepMs:60000}}}')
  demo_admin POST /__admin/reply "$(jq -cn --arg body "$profile" '{method:"GET",path:"/pet-api/pet/behavior/profile",body:$body}')"
  # As the real service, the demo answers the program's heartbeat: a silent channel is given up
  # after 70 s and connected again. A check that needs a silent service turns this off itself.
  demo_admin POST /__admin/push/answer-pings '{"on":true}'
}

# The pretend phone: confirms each new QR session a few seconds after it appears.
confirm_qr_sessions() {
  local seen="" id
  while sleep 1; do
    id=$(curl -fsS "$DEMO_API/__admin/qr/sessions" 2>/dev/null | jq -r '[.[] | select(.status=="NEW")][-1].qrId // empty' 2>/dev/null) || continue
    [ -n "$id" ] && [ "$id" != "$seen" ] || continue
    seen="$id"
    sleep 2
    demo_admin POST /__admin/qr/scan "$(jq -cn --arg id "$id" '{qrId:$id}')" || continue
    sleep 2
    # A token of this run only: the demo account has nothing to protect, but no fixed secret either.
    demo_admin POST /__admin/qr/confirm "$(jq -cn --arg id "$id" --arg token "$(head -c 12 /dev/urandom | base64 | tr -d '/+=')" \
      '{qrId:$id,data:{userId:1001,petId:7,nickName:"演示用户",img:"",tokenName:"tivro-pc",tokenValue:$token}}')" \
      && echo "demo phone: scanned and confirmed the sign-in"
  done
}

start_demo_service() {
  local bin="$1" work="$2"
  mkdir -p "$work"
  "$bin/pet-service" --port 48080 --push-port 48182 > "$work/pet-service.log" 2>&1 &
  DEMO_PIDS+=($!)
  for _ in $(seq 100); do grep -q 'listening' "$work/pet-service.log" 2>/dev/null && break; sleep 0.05; done
  grep -q 'listening' "$work/pet-service.log" || { echo "the stand-in pet service did not start:" >&2; cat "$work/pet-service.log" >&2; return 1; }
  load_demo_account
  confirm_qr_sessions &
  DEMO_PIDS+=($!)
  echo "stand-in pet service on $DEMO_API (push on ws://127.0.0.1:48182), demo account loaded"
}

stop_demo_service() {
  local pid
  for pid in "${DEMO_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${DEMO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  DEMO_PIDS=()
}
