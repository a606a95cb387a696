#!/usr/bin/env bash
# The settings store is one store for the native side and the page: each sees the other's
# write before anything is read back from disk, and both reach settings.json.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

log="$E2E_WORK/desk-probe.log"
"$E2E_BIN/velk-desk-probe" tray > "$log" 2>&1 &
probe=$!
trap 'kill $probe 2>/dev/null || true; wait $probe 2>/dev/null || true' EXIT

expect "the page read the native side's value through the shared store" \
  wait_for_line "$log" '^DESK \{"pageSaw":\["from the native side",true\]\}' 30
expect "the native side sees the page's value in its own handle" \
  wait_for_line "$log" '^DESK \{"nativeSaw":"from the page"\}' 10
screenshot settings-shared
file="$XDG_CONFIG_HOME/com.quorral.velkorrin/settings.json"
expect "settings.json lies in XDG_CONFIG_HOME under the identifier" test -f "$file"
expect "the file holds both values" node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  process.exit(s.nativeKey === "from the native side" && s.pageKey === "from the page" ? 0 : 1)' "$file"
expect "no temporary file is left beside it" bash -c "[ \$(ls -A '$(dirname "$file")' | wc -l) -eq 1 ]"
"$E2E_BIN/velk-tray-host" click '退出' || true
finish
