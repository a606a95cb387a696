#!/usr/bin/env bash
# The program's own tray menu on the desktop: signed in with two pets (the current one checked),
# then signed out from the menu (the menu becomes the signed-out one), launch at login from the
# check item, and quit.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

log="$E2E_WORK/account-tray.log"
start_tray_probe "$log" '^ACCOUNT .*"ready":"tray"' "$E2E_BIN/velk-account-tray" zh
top_level='.menu.map(m => m.type === "separator" ? "-" : m.label).join("|")'
item=$("$E2E_BIN/velk-tray-host" show)
echo "$item" > "$E2E_WORK/signed-in.json"

expect "the item's id is main-tray" test "$(json_get "$item" .id)" = main-tray
expect "the tooltip is Quorral" test "$(json_get "$item" .tooltip)" = Quorral
expect "signed in: the top level in order" test "$(json_get "$item" "$top_level")" \
  = "显示 / 隐藏宠物|-|当前宠物|退出登录|-|开机自启|设置…|打开日志|-|退出"
expect "the pet submenu names the pets and checks the current one" \
  test "$(json_get "$item" '.menu[2].children.map(m => (m.label||"-") + ":" + (m["toggle-state"] ?? "")).join("|")')" \
  = "Mimi（Cat）:1|my_dog:0|-:|刷新宠物列表:"
expect "launch at login is a check item" test "$(json_get "$item" '.menu[5]["toggle-type"]')" = checkmark
expect "launch at login starts unchecked" test "$(json_get "$item" '.menu[5]["toggle-state"]')" = 0
screenshot account-tray-signed-in
cp "$E2E_WORK/signed-in.json" "$E2E_SHOTS/account-tray-signed-in.json"

"$E2E_BIN/velk-tray-host" click '退出登录'
expect "sign-out ran on the main thread" wait_for_line "$log" '"menu":"logout","onMainThread":true'
expect "the credential is gone" wait_for_line "$log" '"loggedOut":true'
expect "the revocation failed quietly" wait_for_line "$log" '吊销 PC 令牌失败（本地登出照常完成）'
after=""
for _ in $(seq 100); do
  after=$("$E2E_BIN/velk-tray-host" show)
  [ "$(json_get "$after" "$top_level")" = "显示 / 隐藏宠物|-|扫码登录…|-|开机自启|设置…|打开日志|-|退出" ] && break
  sleep 0.05
done
echo "$after" > "$E2E_SHOTS/account-tray-signed-out.json"
expect "signed out: the top level in order" test "$(json_get "$after" "$top_level")" \
  = "显示 / 隐藏宠物|-|扫码登录…|-|开机自启|设置…|打开日志|-|退出"
expect "no token in what the program printed" bash -c "! grep -q demo-token '$log'"

"$E2E_BIN/velk-tray-host" click '开机自启'
expect "launch at login was switched on" wait_for_line "$log" '"autostart":true,"ok":true'
marked=""
for _ in $(seq 100); do
  marked=$(json_get "$("$E2E_BIN/velk-tray-host" show)" '.menu[4]["toggle-state"]')
  [ "$marked" = 1 ] && break
  sleep 0.05
done
expect "its check mark shows on the exported menu" test "$marked" = 1
screenshot account-tray-signed-out

"$E2E_BIN/velk-tray-host" click '退出'
for _ in $(seq 200); do kill -0 "$probe" 2>/dev/null || break; sleep 0.05; done
code=0
wait "$probe" 2>/dev/null || code=$?
expect "quit ends the program with exit code 0" test "$code" -eq 0
finish
