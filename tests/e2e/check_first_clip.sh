#!/usr/bin/env bash
# The pet's first clip when its download fails once: the stand-in answers the download with 500
# once, the pet window stays on "Loading...", then the stand-in drops the push socket; after the
# reconnect the page asks for the first clip again, downloads it and draws it.
#
# The development build is VELK_E2E_DEV_BUILD (build/dev unless told, see build_dev_program in
# scripts/lib.sh); it talks to 127.0.0.1:48080 and 48182, where this check starts pet-service.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"

API="http://127.0.0.1:48080"
"$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
service_pid=$!
trap 'kill "$program" "$service_pid" 2>/dev/null; wait "$program" "$service_pid" 2>/dev/null || true' EXIT
program=""
wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null

admin() {  # METHOD PATH JSON
  curl -fsS -X "$1" -H 'Content-Type: application/json' --data "$3" "$API$2" > /dev/null
}

# The first clip of pet 7 is /clips/7.mp4: a red box on white, which the stage's corner key takes out.
clips="$REPO/build/browser-clips"
(cd "$REPO" && node -e "import('./tests/browser/clips.mjs').then((m) => m.makeClips(process.argv[1]))" "$clips")
curl -fsS -X PUT --data-binary "@$clips/white_red.mp4" "$API/__admin/file?path=/clips/7.mp4&type=video/mp4" > /dev/null
# No behaviour profile: nothing but the first clip may bring a clip to the pet.
admin POST /__admin/reply '{"method":"GET","path":"/pet-api/pet/behavior/profile","body":"{\"code\":0,\"msg\":\"ok\",\"data\":null}"}'
# The one failure comes late, after every first-clip query of the start has answered.
admin POST /__admin/reply '{"method":"GET","path":"/clips/7.mp4","status":500,"body":"busy","delayMs":2000,"times":1}'

downloads() { curl -fsS "$API/__admin/requests" | jq '[.[] | select(.path == "/clips/7.mp4")] | length'; }
open_sessions() { curl -fsS "$API/__admin/push/sessions" | jq '[.[] | select(.accepted and (.target | test("petId=7")))] | length'; }
sessions_at_least() { [ "$(open_sessions)" -ge "$1" ]; }
downloads_at_least() { [ "$(downloads)" -ge "$1" ]; }
# How many pixels of the pet window are the clip's red box (the placeholder has none).
red_pixels() {
  local id geo
  id="$(window_of "$program" Quorral)"
  [ -n "$id" ] || { echo 0; return; }
  import -window root "$E2E_WORK/screen.png" 2> /dev/null || { echo 0; return; }
  geo="$(xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print w "x" h "+" x "+" y}')"
  convert "$E2E_WORK/screen.png" -crop "$geo" +repage -depth 8 rgb:- | node -e '
    const b = require("fs").readFileSync(0); let n = 0;
    for (let i = 0; i < b.length; i += 3) if (b[i] > 180 && b[i + 1] < 80 && b[i + 2] < 80) n++;
    console.log(n);'
}
drawn() { [ "$(red_pixels)" -gt 2000 ]; }

token="e2e-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')"
store_credential "$token"
"$DEV_PROGRAM" > "$E2E_WORK/program.out" 2> "$E2E_WORK/program.err" &
program=$!

expect "the channel connects for the remembered pet" until_ok 30 sessions_at_least 1
expect "the first clip's download is asked for" until_ok 30 downloads_at_least 1
# The 500 lands 2 s after the request; the page must not ask again by itself.
sleep 4
expect "the failed download is not asked again before the reconnect (got $(downloads))" test "$(downloads)" = 1
expect "the pet still shows no clip" test "$(red_pixels)" -lt 200
screenshot first-clip-failed

curl -fsS -X POST "$API/__admin/push/drop" > /dev/null
expect "the channel connects again" until_ok 20 sessions_at_least 2
expect "after the reconnect the first clip is downloaded again" until_ok 20 downloads_at_least 2
expect "and drawn" until_ok 20 drawn
screenshot first-clip-after-reconnect
finish
