# Helpers of the Wayland checks (sourced after lib.sh): a headless weston with or without
# XWayland, the development program with the demo account of the stand-in, and the steps every
# session must get through (sign-in window, demo sign-in, channel).
#
# The rig's own X display stays up; a check that wants the program on pure Wayland unsets
# DISPLAY for it. GDK_BACKEND (the rig sets x11) is unset, so the program chooses its backend
# itself as on a user's desktop.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$REPO/scripts/demo/service.sh"   # DEMO_API, demo_admin, load_demo_account

find_dev_build "${VELK_E2E_DEV_BUILD:-$REPO/build/dev}"
unset GDK_BACKEND

WL_PIDS=()
wl_cleanup() {
  local pid
  for ((i = ${#WL_PIDS[@]} - 1; i >= 0; i--)); do kill "${WL_PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${WL_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap wl_cleanup EXIT

until_ok() {  # until_ok SECONDS COMMAND...: retries every 0.2 s
  local deadline=$((SECONDS + $1)); shift
  while [ "$SECONDS" -le "$deadline" ]; do "$@" && return 0; sleep 0.2; done
  return 1
}

# start_demo: the stand-in pet service with the demo account loaded.
start_demo() {
  mkdir -p "$E2E_WORK/clips"
  "$DEV_SERVICE" --port 48080 --push-port 48182 > "$E2E_WORK/pet-service.log" 2>&1 &
  WL_PIDS+=($!)
  wait_for_line "$E2E_WORK/pet-service.log" 'push on' 10 > /dev/null || { echo "FAILED: the stand-in did not start"; exit 1; }
  load_demo_account "$E2E_WORK/clips"
}

# start_weston NAME [--xwayland]: a headless weston (pixman renderer) on the socket NAME in
# XDG_RUNTIME_DIR; exports WAYLAND_DISPLAY, and with --xwayland WESTON_X_DISPLAY (":N").
start_weston() {
  local name="$1" log="$E2E_WORK/weston-$1.log"
  shift
  weston --backend=headless-backend.so --use-pixman --width=1280 --height=800 --idle-time=0 \
    --socket="$name" --debug "$@" > "$log" 2>&1 &
  WL_PIDS+=($!)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/$name" ] && break; sleep 0.05; done
  [ -S "$XDG_RUNTIME_DIR/$name" ] || { echo "FAILED: weston did not start"; cat "$log"; exit 1; }
  export WAYLAND_DISPLAY="$name"
  if [ "${1:-}" = --xwayland ]; then
    local line
    line="$(wait_for_line "$log" 'xserver listening on display :[0-9]+' 10)" || { echo "FAILED: no XWayland"; exit 1; }
    export WESTON_X_DISPLAY=":${line##*:}"
  fi
}

# wayland_screenshot OUT: the weston screen as a PNG (weston runs with --debug for this).
wayland_screenshot() {
  local dir="$E2E_WORK/shot.$$.$RANDOM"
  mkdir -p "$dir"
  (cd "$dir" && weston-screenshooter > /dev/null 2>&1) || return 1
  local png
  png="$(ls "$dir"/*.png 2>/dev/null | head -1)"
  [ -n "$png" ] && mv "$png" "$1"
  rm -rf "$dir"
  [ -s "$1" ]
}

# The newest QR session the sign-in page asked the stand-in for.
newest_session() { curl -fsS "$DEMO_API/__admin/qr/sessions" | jq -c '.[-1] // empty'; }
session_waiting() { [ "$(newest_session | jq -r '.status // empty')" = NEW ]; }

# sign_in_by_phone: the pretend phone scans and confirms the waiting session for the demo user.
sign_in_by_phone() {
  local id
  id="$(newest_session | jq -r .qrId)"
  demo_admin POST /__admin/qr/scan "$(jq -cn --arg id "$id" '{qrId:$id}')" &&
    demo_admin POST /__admin/qr/confirm "$(jq -cn --arg id "$id" --arg token "$(head -c 12 /dev/urandom | base64 | tr -d '/+=')" \
      '{qrId:$id,data:{userId:1001,petId:7,nickName:"演示用户",img:"",tokenName:"tivro-pc",tokenValue:$token}}')"
}

# The program's push channel is open for the demo pet.
channel_open() {
  curl -fsS "$DEMO_API/__admin/push/sessions" |
    jq -e '[.[] | select(.accepted and .open and (.target | test("petId=7")))] | length > 0' > /dev/null
}

# The credential the sign-in stored reached the keyring.
signed_in() {
  secret-tool lookup service com.quorral.velk-orrin user login-credential > /dev/null 2>&1
}

# no_gdk_criticals FILE: no GDK critical at all.
no_gdk_criticals() { [ "$(count_lines "$1" 'Gdk-CRITICAL')" = 0 ]; }
# no_own_gdk_criticals FILE: headless weston has no seat, and GTK's and WebKit's own keymap
# lookups (at start-up and when a web view is made) then complain about the missing keyboard;
# no other GDK critical may appear: those would come from the program's pointer and keyboard
# queries (centring a window asks for the pointer, for one).
no_own_gdk_criticals() {
  [ "$(grep 'Gdk-CRITICAL' "$1" | grep -vc "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed")" = 0 ]
}

# start_sway OUTPUTS CONFIG...: a headless sway (pixman renderer, no input devices) with OUTPUTS
# outputs (HEADLESS-1, HEADLESS-2, ...) and the lines CONFIG of its configuration; exports
# WAYLAND_DISPLAY and sets sway_log (its debug log, and with WAYLAND_DEBUG=server every request it
# receives). sway will not run as root: run as root, a user is made for the run, with a runtime
# folder of that user's own, to run sway; the program reaches its socket by path.
start_sway() {
  local outputs="$1"
  shift
  command -v sway > /dev/null || { echo "FAILED: sway is not installed"; exit 1; }
  # As root, a user of this run only; as anyone else, sway runs as that user.
  sway_dir="$(mktemp -d /tmp/velk-sway.XXXXXX)"
  sway_user=""
  local as_sway_user=()
  if [ "$(id -u)" = 0 ]; then
    sway_user="velk-sway-$$"
    useradd --system --no-create-home --home-dir "$sway_dir" --shell /usr/sbin/nologin "$sway_user"
    as_sway_user=(runuser -u "$sway_user" --)
  fi
  trap sway_cleanup EXIT
  mkdir -p "$sway_dir/run"
  printf '%s\n' "$@" 'xwayland disable' > "$sway_dir/config"
  [ -z "$sway_user" ] || chown -R "$sway_user" "$sway_dir"
  chmod 700 "$sway_dir" "$sway_dir/run"
  sway_log="$E2E_WORK/sway.log"
  "${as_sway_user[@]}" env -i PATH="$PATH" HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir/run" \
    WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS="$outputs" WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    WAYLAND_DEBUG=server sway -d -c "$sway_dir/config" > "$sway_log" 2>&1 &
  WL_PIDS+=($!)
  local socket=""
  for _ in $(seq 100); do
    socket="$(ls "$sway_dir"/run/wayland-* 2>/dev/null | grep -v '\.lock$' | head -1 || true)"
    [ -n "$socket" ] && break
    sleep 0.1
  done
  [ -n "$socket" ] || { echo "FAILED: sway did not start"; tail -20 "$sway_log"; exit 1; }
  export WAYLAND_DISPLAY="$socket"
}
sway_cleanup() {
  wl_cleanup
  if [ -n "${sway_user:-}" ]; then
    local pid
    for pid in $(pgrep -u "$sway_user" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do pgrep -u "$sway_user" > /dev/null 2>&1 || break; sleep 0.1; done
    userdel "$sway_user" 2>/dev/null || true
  fi
  rm -rf "${sway_dir:-}"
}
swaymsg_() { SWAYSOCK="$(ls "$sway_dir"/run/sway-ipc.*.sock | head -1)" swaymsg "$@"; }
# The last margins the program asked for its layer surface, as sway received them: top, right,
# bottom, left.
last_margins() { grep -oE 'zwlr_layer_surface_v1@[0-9]+\.set_margin\([0-9, -]+\)' "$sway_log" | tail -1 | grep -oE '\(.*\)' | tr -d '() '; }
# on_overlay: the pet's layer surface was made on the overlay layer (3), above every window.
on_overlay() { grep -q 'new layer surface: namespace velk-orrin layer 3 ' "$sway_log"; }
# The pet's layer surfaces made and destroyed so far; with made and gone set to those counts
# before a tray's hide or show, hidden_now and shown_again tell when it has come.
layer_surfaces() { count_lines "$sway_log" 'new layer surface: namespace velk-orrin'; }
destroyed() { count_lines "$sway_log" 'Layer surface destroyed'; }
hidden_now() { [ "$(destroyed)" -gt "$gone" ]; }
shown_again() { [ "$(layer_surfaces)" -gt "$made" ]; }
# margins_are LEFT TOP: the last margins asked for are these, give or take 2 px.
margins_are() {
  local t l
  IFS=, read -r t _ _ l <<< "$(last_margins)"
  [ -n "$l" ] && [ "$(((l - $1) * (l - $1)))" -le 4 ] && [ "$(((t - $2) * (t - $2)))" -le 4 ]
}
# pointer WIDTH HEIGHT STEP...: the steps of wl_pointer.py on sway's desktop of WIDTH x HEIGHT.
pointer() { "$REPO/tests/e2e/wl_pointer.py" "$WAYLAND_DISPLAY" "$@" >> "$E2E_WORK/pointer.log" 2>&1; }
