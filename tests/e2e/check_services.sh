#!/usr/bin/env bash
# Folders follow the XDG variables, languages come from the locale, launch at login is an
# autostart entry that starts the program without arguments.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=$(LANGUAGE= LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8 DESK_PROBE_KEEP_AUTOSTART=1 \
      "$E2E_BIN/velk-desk-probe" services 2> "$E2E_WORK/services.err" | sed -n 's/^DESK //p')
echo "$out" > "$E2E_SHOTS/services.json"
id=com.quorral.velkorrin
expect "cache folder" test "$(json_get "$out" .cacheDir)" = "$XDG_CACHE_HOME/$id"
expect "log folder" test "$(json_get "$out" .logDir)" = "$XDG_DATA_HOME/$id/logs"
expect "settings folder" test "$(json_get "$out" .configDir)" = "$XDG_CONFIG_HOME/$id"
expect "the first language is zh-CN" test "$(json_get "$out" '.languages[0]')" = zh-CN
expect "launch at login starts off" test "$(json_get "$out" .autostartBefore)" = false
expect "enabling turns it on" test "$(json_get "$out" .autostartDuring)" = true
entry="$XDG_CONFIG_HOME/autostart/$id.desktop"
expect "the entry exists" test -f "$entry"
expect "it starts this program without arguments" \
  grep -qx "Exec=$(readlink -f "$E2E_BIN/velk-desk-probe")" "$entry"

out=$("$E2E_BIN/velk-desk-probe" services 2>> "$E2E_WORK/services.err" | sed -n 's/^DESK //p')
expect "an existing entry reads as on" test "$(json_get "$out" .autostartBefore)" = true
expect "disabling turns it off" test "$(json_get "$out" .autostartAfter)" = false
expect "and removes the entry" test ! -e "$entry"

out=$(LANGUAGE= LC_ALL= LC_MESSAGES= LANG=en_US.UTF-8 "$E2E_BIN/velk-desk-probe" services 2>> "$E2E_WORK/services.err" | sed -n 's/^DESK //p')
expect "an English locale puts en-US first" test "$(json_get "$out" '.languages[0]')" = en-US
finish
