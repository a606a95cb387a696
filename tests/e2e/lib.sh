# Helpers for the end-to-end checks.
#
# A check is a file tests/e2e/check_<name>.sh: scripts/test.d/e2e.sh runs each one on a rig of
# its own (tests/e2e/rig.sh) and counts it as one test, passed when it exits 0. A check sources
# this file, starts what it needs from $E2E_BIN, states what it expects with `expect`, and ends
# with `finish`. Run one by hand with: tests/e2e/rig.sh tests/e2e/check_<name>.sh
# (VELK_E2E_BUILD=<build tree> to use another build, VELK_E2E_KEEP=1 to keep its folder).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/report.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"
source "$(dirname "${BASH_SOURCE[0]}")/x11.sh"
source "$(dirname "${BASH_SOURCE[0]}")/session_bus.sh"

# wait_for_line FILE REGEX [SECONDS]: waits until a line of FILE matches; prints that line.
wait_for_line() {
  local file="$1" pattern="$2" limit="${3:-15}" line
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -le "$deadline" ]; do
    line=$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then printf '%s\n' "$line"; return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for /$pattern/ in $file" >&2
  tail -20 "$file" >&2 || true
  return 1
}

# count_lines FILE REGEX: how many lines match.
count_lines() { grep -E -c -- "$2" "$1" 2>/dev/null || true; }

# screenshot NAME: the whole screen as NAME.png in the screenshots folder.
screenshot() {
  import -window root "$E2E_SHOTS/$1.png" 2>/dev/null || echo "screenshot $1 failed" >&2
}


# json_get JSON JQ-LIKE-PATH: a value of a JSON text, read with node (installed for the front end).
json_get() {
  node -e 'const v=JSON.parse(process.argv[1]);const r=new Function("v","return v"+process.argv[2])(v);console.log(typeof r==="string"?r:JSON.stringify(r))' "$1" "$2"
}

# tray_menu_picture NAME: the tray item as the tray host reads it (tooltip and menu, check marks
# and submenus) drawn as NAME.png beside the screenshots, since the rig's host shows no panel.
tray_menu_picture() {
  local item text
  item=$("$E2E_BIN/velk-tray-host" show) || return 1
  text=$(node -e '
    const item = JSON.parse(process.argv[1]);
    const lines = [`${item.id}  —  ${item.tooltip}`, ""];
    const walk = (nodes, depth) => {
      for (const n of nodes) {
        const pad = "    ".repeat(depth);
        if (n.type === "separator") { lines.push(pad + "──────────"); continue; }
        const mark = n["toggle-type"] === "checkmark" ? (n["toggle-state"] === 1 ? "[x] " : "[  ] ") : "     ";
        lines.push(pad + mark + n.label + (n.children ? "  ▸" : ""));
        if (n.children) walk(n.children, depth + 1);
      }
    };
    walk(item.menu, 0);
    console.log(lines.join("\n"));' "$item") || return 1
  convert -background white -fill black -font WenQuanYi-Micro-Hei -pointsize 18 -bordercolor white -border 16 \
    label:"$text" "$E2E_SHOTS/$1.png" 2>/dev/null || echo "tray menu picture $1 failed" >&2
}

# find_dev_build BUILD_DIR: the development program and the stand-in service of that build tree
# as DEV_PROGRAM and DEV_SERVICE; without them the check fails at once. The check, or a helper of
# its own, passes the tree by naming its variable: scripts/test.d/e2e.sh finds the checks that
# need the development build by that name, so this file, which every check sources, never names it.
find_dev_build() {
  DEV_PROGRAM="$(find "$1" -maxdepth 2 -type f -name velk-orrin -perm -u+x 2>/dev/null | head -1)"
  DEV_SERVICE="$(find "$1" -maxdepth 3 -type f -name pet-service -perm -u+x 2>/dev/null | head -1)"
  if [ -z "$DEV_PROGRAM" ] || [ -z "$DEV_SERVICE" ]; then
    echo "FAILED: no development build in $1 (scripts/lib.sh build_dev_program)"
    exit 1
  fi
}

# store_credential TOKEN: the program starts signed in, as user 1001 with the stand-in's demo pet
# 7 remembered: the sign-in record in the Secret Service, where the program keeps it.
store_credential() {
  printf '{"tokenName":"tivro-pc","tokenValue":"%s","userId":1001,"nickName":"e2e","img":"","petId":7}' "$1" |
    secret-tool store --label "Velk Orrin sign-in" xdg:schema com.quorral.velk-orrin.Credential \
      service com.quorral.velk-orrin user login-credential
}

# start_tray_probe LOG READY-REGEX COMMAND...: starts COMMAND, its output in LOG, as $probe (ended
# when the check exits), and waits until it prints its ready line, the tray host is up and the
# tray item has registered with it.
start_tray_probe() {
  local log="$1" ready="$2"
  shift 2
  "$@" > "$log" 2>&1 &
  probe=$!
  trap 'kill $probe 2>/dev/null || true; wait $probe 2>/dev/null || true' EXIT
  wait_for_line "$log" "$ready" >/dev/null
  "$E2E_BIN/velk-tray-host" wait 10 >/dev/null
  wait_for_line "$E2E_HOST_LOG" '^registered org\.kde\.StatusNotifierItem-' >/dev/null
}

# quit_from_tray PID: picks the tray's exit item once the tray host sees the item, and waits for
# the exit; the exit code is in $code ("timeout" when it did not end within 15 s).
quit_from_tray() {
  "$E2E_BIN/velk-tray-host" wait 15 > /dev/null 2>> "$E2E_WORK/tray-click.err" || true
  "$E2E_BIN/velk-tray-host" click Exit > /dev/null 2>> "$E2E_WORK/tray-click.err" ||
    "$E2E_BIN/velk-tray-host" click 退出 > /dev/null 2>> "$E2E_WORK/tray-click.err" || true
  code=0
  local deadline=$((SECONDS + 15))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -le "$deadline" ]; do sleep 0.1; done
  kill -0 "$1" 2>/dev/null && { code=timeout; kill "$1"; }
  wait "$1" || { [ "$code" = timeout ] || code=$?; }
}
