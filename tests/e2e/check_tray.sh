#!/usr/bin/env bash
# The tray host sees the icon with its id, tooltip, icon and menu; a left click and menu clicks
# reach the program's callbacks on the main thread; a replaced menu and tooltip show at once.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

log="$E2E_WORK/desk-probe.log"
start_tray_probe "$log" '^DESK .*"ready":"tray"' "$E2E_BIN/velk-desk-probe" tray
item=$("$E2E_BIN/velk-tray-host" show)
echo "$item" > "$E2E_WORK/item.json"

expect "the item's id is main-tray" test "$(json_get "$item" .id)" = main-tray
expect "the tooltip is Quorral" test "$(json_get "$item" .tooltip)" = Quorral
expect "a left click is not a menu click" test "$(json_get "$item" .itemIsMenu)" = false
expect "the icon carries the window icon's pixels" test "$(json_get "$item" '.icons[0].visiblePixels > 0')" = true
expect "the top level in order" test "$(json_get "$item" '.menu.map(m => m.type === "separator" ? "-" : m.label).join("|")')" \
  = "显示 / 隐藏宠物|-|当前宠物|退出登录|-|开机自启|rename|-|退出"
expect "the pet submenu with its check marks" \
  test "$(json_get "$item" '.menu[2].children.map(m => (m.label||"-") + ":" + (m["toggle-state"] ?? "")).join("|")')" \
  = "Mimi（Cat）:1|my_dog:0|-:|刷新宠物列表:"
expect "the submenu is shown as one" test "$(json_get "$item" '.menu[2]["children-display"]')" = submenu
expect "the launch-at-login item is a check item" test "$(json_get "$item" '.menu[5]["toggle-type"]')" = checkmark
screenshot tray-probe
tray_menu_picture tray-menu
cp "$E2E_WORK/item.json" "$E2E_SHOTS/tray-menu.json"

"$E2E_BIN/velk-tray-host" activate
expect "a left click arrives pressed then released, on the main thread" \
  wait_for_line "$log" '"icon":"click","button":"left","state":"up","onMainThread":true'
expect "the press came first" bash -c "grep -n '\"button\":\"left\"' '$log' | head -1 | grep -q '\"state\":\"down\"'"

"$E2E_BIN/velk-tray-host" click '当前宠物 > my_dog'
expect "a submenu item reaches the menu callback with its id" wait_for_line "$log" '"menu":"pet:8","onMainThread":true'
"$E2E_BIN/velk-tray-host" click '显示 / 隐藏宠物'
expect "a top-level item reaches the menu callback" wait_for_line "$log" '"menu":"show_hide"'

"$E2E_BIN/velk-tray-host" click '开机自启'
expect "the check item's callback ran" wait_for_line "$log" '"autostart":true,"ok":true'
expect "its mark shows on the exported menu" \
  test "$(json_get "$("$E2E_BIN/velk-tray-host" show)" '.menu[5]["toggle-state"]')" = 1

"$E2E_BIN/velk-tray-host" click rename
wait_for_line "$log" '"renamed":true' >/dev/null
tray_menu_picture tray-menu-replaced
after=$("$E2E_BIN/velk-tray-host" show)
expect "the replaced menu is the one the host reads" test "$(json_get "$after" '.menu[0].label')" = "Show / Hide Pet"
expect "the replaced tooltip is the one the host reads" test "$(json_get "$after" .tooltip)" = "Renamed tip"
"$E2E_BIN/velk-tray-host" click 'Show / Hide Pet' || echo "the host could not click Show / Hide Pet"
show_hide_reached_twice() { [ "$(count_lines "$log" '"menu":"show_hide"')" = 2 ]; }
expect "items of the replaced menu still reach the callback" until_ok 5 show_hide_reached_twice

"$E2E_BIN/velk-tray-host" click '退出'
for _ in $(seq 200); do kill -0 "$probe" 2>/dev/null || break; sleep 0.05; done
code=0
wait "$probe" 2>/dev/null || code=$?
expect "quit from the menu ends the program with exit code 0" test "$code" -eq 0
expect "the tray host saw the item go" wait_for_line "$E2E_HOST_LOG" '^unregistered ' 5
finish
