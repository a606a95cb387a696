#!/usr/bin/env bash
# The whole program as a new user meets it: the development build against the stand-in pet
# service. Signed out at start, the sign-in window shows a QR code that names the stand-in's
# session; the stand-in confirms as a phone would; the pet window shows the pushed clip keyed
# over the desktop and the tray lists the pets; a push swaps the clip without a blank frame; the
# settings page resizes the pet and relabels the tray; sign-out and a kick bring the sign-in
# window back (and hide the pet, whose badge the page tests look at). Screenshots of every step
# go to $E2E_SHOTS (views-*.png).
#
# By hand: VELK_E2E_BUILD=<dev build> tests/e2e/rig.sh tests/e2e/check_views.sh (inside
# `unshare --net` with lo up when something else holds ports 48080 and 48182).
#
# Needs a development build (VELK_BUILD_ENV=dev): the rig's build when it is one
# (VELK_E2E_BUILD), else VELK_VIEWS_BUILD, else build/dev. The stand-in listens on the dev
# build's fixed ports 48080 and 48182.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

is_dev_build() { [ -x "$1/velk-orrin" ] && grep -q '^VELK_BUILD_ENV:STRING=dev$' "$1/CMakeCache.txt" 2>/dev/null; }
build=""
rig_build="$(dirname "$(readlink -f "$E2E_BIN/velk-orrin" 2>/dev/null || echo /nonexistent/x)")"
for dir in "$rig_build" "${VELK_VIEWS_BUILD:-}" "$REPO/build/dev"; do
  [ -n "$dir" ] && is_dev_build "$dir" && { build="$dir"; break; }
done
if [ -z "$build" ]; then
  echo "FAILED: no development build of velk-orrin (cmake -DVELK_BUILD_ENV=dev, target velk-orrin)"
  exit 1
fi
service_bin="$(find "$build" -maxdepth 3 -type f -name pet-service -perm -u+x | head -1)"
[ -n "$service_bin" ] || { echo "FAILED: no pet-service in $build"; exit 1; }

source "$REPO/scripts/demo/service.sh"   # DEMO_API, demo_admin, load_demo_account
work="$E2E_WORK/views"
mkdir -p "$work/clips"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

"$service_bin" --port 48080 --push-port 48182 > "$work/pet-service.log" 2>&1 &
pids+=($!)
wait_for_line "$work/pet-service.log" 'pet-service push on' 10 >/dev/null || { echo "FAILED: the stand-in did not start"; exit 1; }
load_demo_account

# --- helpers -------------------------------------------------------------------------------

window_of() {  # window_of TITLE: the visible window with exactly this title
  local id
  for id in $(xdotool search --onlyvisible --name Quorral 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && { echo "$id"; return 0; }
  done
  return 0
}
windows_now() { for id in $(xdotool search --onlyvisible --name Quorral 2>/dev/null); do printf '%s=%s ' "$id" "$(xdotool getwindowname "$id")"; done; echo; }
shown() { [ -n "$(window_of "$1")" ]; }
hidden() { [ -z "$(window_of "$1")" ]; }
geometry() {  # geometry TITLE: "X Y W H" of a visible window's content, on the screen
  local id; id=$(window_of "$1"); [ -n "$id" ] || return 1
  xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
size_is() { local g; g=$(geometry "$1") || return 1; read -r _ _ w h <<< "$g"; [ "$w" = "$2" ] && [ "$h" = "$3" ]; }
shot() { screenshot "views-$1"; echo "$E2E_SHOTS/views-$1.png"; }
crop() {  # crop PNG "X Y W H" OUT
  read -r x y w h <<< "$2"
  convert "$1" -crop "${w}x${h}+${x}+${y}" +repage "$3"
}
# pixels PNG: counts of the colour classes in a picture, as JSON.
pixels() {
  convert "$1" -depth 8 rgb:- | node -e '
    const b = require("fs").readFileSync(0); const c = { orange: 0, purple: 0, green: 0, total: b.length / 3 };
    for (let i = 0; i < b.length; i += 3) {
      const [r, g, bl] = [b[i], b[i + 1], b[i + 2]];
      if (r > 190 && g > 90 && g < 200 && bl < 90) c.orange++;
      else if (bl > 170 && r > 70 && r < 150 && g < 110) c.purple++;
      else if (g > 140 && r < 60 && bl > 40 && bl < 100) c.green++;
    }
    console.log(JSON.stringify(c));'
}
colour_at() { convert "$1" -crop "3x3+$(($2 - 1))+$(($3 - 1))" -resize 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:; }
near() {
  local a b; read -r -a a <<< "$1"; read -r -a b <<< "$2"
  for i in 0 1 2; do local d=$((a[i] - b[i])); [ "${d#-}" -le "$3" ] || return 1; done
}
newest_session() { curl -fsS "$DEMO_API/__admin/qr/sessions" | jq -c '.[-1] // empty'; }
session_waiting() { [ "$(newest_session | jq -r '.status // empty')" = NEW ] && [ "$(newest_session | jq -r '.qrId')" != "${1:-}" ]; }
confirm_phone() {  # confirm_phone QR_ID: the phone scans, then confirms
  demo_admin POST /__admin/qr/scan "$(jq -cn --arg id "$1" '{qrId:$id}')"
  sleep 1
  demo_admin POST /__admin/qr/confirm "$(jq -cn --arg id "$1" --arg token "$(head -c 12 /dev/urandom | base64 | tr -d '/+=')" \
    '{qrId:$id,data:{userId:1001,petId:7,nickName:"演示用户",img:"",tokenName:"tivro-pc",tokenValue:$token}}')"
}
tray() { "$E2E_BIN/velk-tray-host" "$@"; }
tray_top() { json_get "$(tray show)" '.menu.map(m => m.type === "separator" ? "-" : m.label).join("|")'; }
tray_pets() { json_get "$(tray show)" '(v.menu.find(m => m.children && m.children.length > 2)||{children:[]}).children.map(m => m.label || "-").join("|")'; }
key_into() {  # key_into TITLE KEYS...: keys to a window's page
  local id; id=$(window_of "$1")
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  xdotool key --clearmodifiers --delay 60 "${@:2}"
}
pet_has_subject() {  # the pet window shows the subject (orange or purple), with no green left
  local s p; s=$(shot "$1"); crop "$s" "$(geometry Quorral)" "$work/pet.png"; p=$(pixels "$work/pet.png")
  echo "$p" > "$work/pixels-$1.json"
  [ "$(json_get "$p" ".orange + v.purple")" -gt 500 ] && [ "$(json_get "$p" ".green")" -lt 200 ]
}

# --- signed out at start: the sign-in window and its QR code --------------------------------

# The user has chosen Chinese: the tray and the pages follow settings.json.
mkdir -p "$XDG_CONFIG_HOME/com.quorral.velkorrin"
echo '{"locale":"zh"}' > "$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
"$build/velk-orrin" > "$work/program.log" 2>&1 &
program=$!
pids+=($program)
tray wait 15 >/dev/null || true

expect "the sign-in window shows" until_ok 30 shown 登录Quorral
echo "visible windows: $(windows_now)"
expect "the page asked the stand-in for a QR session" until_ok 20 session_waiting
session=$(newest_session)
qr_id=$(jq -r .qrId <<< "$session")
qr_on_screen() {  # the sign-in window shows a QR code that names $1
  local s; s=$(shot 1-sign-in)
  crop "$s" "$(geometry 登录Quorral)" "$work/login.png"
  decoded=$(zbarimg -q --raw "$work/login.png" 2>/dev/null | head -1 || true)
  [ -n "$decoded" ] && [ "$decoded" = "$1" ]
}
decoded=""
expect "the QR code on screen names the stand-in's qrContent" until_ok 15 qr_on_screen "$(jq -r .qrContent <<< "$session")"
[ -n "$decoded" ] || echo "no QR code read from the sign-in window"
expect "the sign-in names the client" bash -c "[[ '$(jq -r .clientName <<< "$session")' =~ ^(Windows|macOS|桌面端)\ 电脑$ ]]"
expect "the pet window is hidden while the sign-in window shows" hidden Quorral

# --- the phone confirms ---------------------------------------------------------------------

confirm_phone "$qr_id"
expect "the sign-in window hides" until_ok 20 hidden 登录Quorral
expect "the pet window is 520 by 400" until_ok 10 size_is Quorral 520 400
expect "the pushed clip shows keyed over the desktop" until_ok 20 pet_has_subject 2-signed-in
s="$E2E_SHOTS/views-2-signed-in.png"
read -r px py pw ph <<< "$(geometry Quorral)"
desktop=$(colour_at "$s" 1270 790)
corner=$(colour_at "$s" $((px + 4)) $((py + 4)))
expect "the pet window's corner is the desktop ($corner vs $desktop)" near "$corner" "$desktop" 12
expect "the tray's pet submenu lists both pets" until_ok 10 bash -c "[[ \"\$('$E2E_BIN/velk-tray-host' show)\" == *麻薯* && \"\$('$E2E_BIN/velk-tray-host' show)\" == *豆豆* ]]"
tray_menu_picture views-3-tray-signed-in || true

# --- a push swaps the clip with no blank frame ---------------------------------------------

push='{"data":{"petId":7,"generatedVideoUrl":"'"$DEMO_API"'/clips/bean-walk.mp4"}}'
demo_admin POST /__admin/push/send "$(jq -cn --arg d "$push" '{data:$d}')"
blank=0
purple=0
for i in $(seq 1 20); do
  if pet_has_subject "4-push-$i"; then
    [ "$(json_get "$(cat "$work/pixels-4-push-$i.json")" .purple)" -gt 500 ] && purple=$((purple + 1))
  else
    blank=$((blank + 1))
  fi
  [ "$purple" -ge 3 ] && break
  sleep 0.15
done
expect "every frame during the swap shows the subject ($blank blank)" test "$blank" -eq 0
expect "the pushed clip took over" test "$purple" -ge 1

# --- the settings page: the scale slider and the language ----------------------------------

tray click '设置…'
expect "the settings window shows" until_ok 15 shown Quorral设置
echo "visible windows: $(windows_now)"
page_painted() {  # the settings page has drawn its texts (dark pixels on the light page)
  local s; s=$(shot 5-settings-zh); crop "$s" "$(geometry Quorral设置)" "$work/settings.png"
  [ "$(convert "$work/settings.png" -colorspace gray -threshold 40% -format '%[fx:int((1-mean)*w*h)]' info:)" -gt 2000 ]
}
expect "the settings page is drawn" until_ok 15 page_painted
shot 5-settings-zh >/dev/null
# The scale slider lies at the same place of the 820 by 680 page every time: click its left
# end (1.0), then move it with the arrow keys.
read -r sx sy _ _ <<< "$(geometry Quorral设置)"
echo "settings window at $sx $sy"
xdotool mousemove --sync $((sx + 436)) $((sy + 203))
sleep 0.3
xdotool click 1
sleep 0.5
shot 6a-scale-click >/dev/null
expect "scale 1.0 makes the pet window 260 by 200" until_ok 10 size_is Quorral 260 200
echo "pet window now: $(geometry Quorral); settings.json: $(tr -d ' \n' < "$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json")"
key_into Quorral设置 End
expect "scale 5.0 makes it 1300 by 1000" until_ok 10 size_is Quorral 1300 1000
echo "pet window now: $(geometry Quorral); settings.json: $(tr -d ' \n' < "$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json")"
shot 6-scale >/dev/null
key_into Quorral设置 Home
expect "back at scale 1.0 it shrinks to 260 by 200" until_ok 10 size_is Quorral 260 200
key_into Quorral设置 shift+Tab shift+Tab shift+Tab e
expect "English relabels the tray" until_ok 10 bash -c "[[ \"\$('$E2E_BIN/velk-tray-host' show)\" == *'Show / Hide Pet'* ]]"
sleep 0.5
shot 7-settings-en >/dev/null
tray_menu_picture views-8-tray-en || true
key_into Quorral设置 Up
expect "中文 relabels it back" until_ok 10 bash -c "[[ \"\$('$E2E_BIN/velk-tray-host' show)\" == *'显示 / 隐藏宠物'* ]]"

# --- sign-out from the tray ----------------------------------------------------------------

tray click '退出登录' >/dev/null
expect "sign-out brings the sign-in window back" until_ok 10 shown 登录Quorral
expect "sign-out hides the pet window" until_ok 10 hidden Quorral
shot 9-signed-out >/dev/null

# --- sign in again, then the stand-in kicks ------------------------------------------------

expect "a new QR session" until_ok 20 session_waiting "$qr_id"
qr_id=$(newest_session | jq -r .qrId)
confirm_phone "$qr_id"
expect "signed in again" until_ok 20 hidden 登录Quorral
until_ok 15 bash -c "curl -fsS '$DEMO_API/__admin/push/sessions' | jq -e 'length > 0' >/dev/null" || true
kick_msg="您的账号已在其他设备登录（视图检查）"
demo_admin POST /__admin/push/send "$(jq -cn --arg d "$(jq -cn --arg m "$kick_msg" '{type:"kicked",msg:$m}')" '{data:$d}')"
expect "a kick brings the sign-in window back" until_ok 15 shown 登录Quorral
expect "and hides the pet window" until_ok 10 hidden Quorral
shot 10-kicked >/dev/null
expect "the kick's message reached the program" until_ok 5 grep -q "$kick_msg" "$work/program.log"

tray click '退出' >/dev/null
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
code=0
wait "$program" 2>/dev/null || code=$?
expect "quit from the tray ends the program with 0" test "$code" -eq 0
cp "$work/program.log" "$E2E_SHOTS/views-program.log" 2>/dev/null || true
finish
