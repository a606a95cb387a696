#!/usr/bin/env bash
# The end-to-end rig: runs one check script on a desktop of its own.
#
#   tests/e2e/rig.sh CHECK_SCRIPT [ARGS...]
#
# It starts Xvfb on a free display, openbox and picom (without a compositor a transparent
# window shows black), a session bus, an unlocked gnome-keyring for the Secret Service and the
# test tray host, with HOME and the XDG folders in a throwaway directory, then runs the check
# inside. The check's exit status is the rig's. The check finds:
#   E2E_WORK         the throwaway directory (its logs stay there when VELK_E2E_KEEP=1); when the
#                    check fails, its files are kept in build/test-report/e2e/<check>/
#   E2E_BIN          the build's programs (velk-tray-host, velk-desk-probe, pet-service, ...); the build
#                    tree is VELK_E2E_BUILD, by default build/native
#   E2E_SHOTS        where screenshots go (build/e2e/screenshots)
#   E2E_HOST_LOG     what the tray host printed ("registered <item>" lines)
# and the helpers of tests/e2e/lib.sh (source it).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
check="${1:?usage: rig.sh CHECK_SCRIPT [ARGS...]}"
shift
check="$(cd "$(dirname "$check")" && pwd)/$(basename "$check")"

build="$(cd "${VELK_E2E_BUILD:-$REPO/build/native}" && pwd)"
export E2E_SHOTS="${VELK_E2E_SHOTS:-$REPO/build/e2e/screenshots}"
mkdir -p "$E2E_SHOTS"
for tool in Xvfb openbox picom dbus-daemon gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "rig: $tool is not installed" >&2; exit 2; }
done

export E2E_WORK="$(mktemp -d "${TMPDIR:-/tmp}/velk-e2e.XXXXXX")"
evidence="$REPO/build/test-report/e2e/$(basename "$check" .sh)"
status=2
# Every velk-* program of the build tree and the stand-in pet service, found by name, in one folder.
export E2E_BIN="$E2E_WORK/bin"
mkdir -p "$E2E_BIN"
while IFS= read -r program; do ln -sf "$program" "$E2E_BIN/$(basename "$program")"; done \
  < <(find "$build" -maxdepth 4 -type f \( -name 'velk-*' -o -name pet-service \) -perm -u+x -not -path '*/CMakeFiles/*')
[ -x "$E2E_BIN/velk-tray-host" ] || { echo "rig: no velk-tray-host in $build (build the native tree)" >&2; rm -rf "$E2E_WORK"; exit 2; }
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # A failed check's evidence (its work files, the programs' and the stand-in's logs) outlives
  # the throwaway folder; a passing run leaves none behind from an earlier failure.
  rm -rf "$evidence"
  if [ "$status" -ne 0 ]; then
    mkdir -p "$evidence"
    tar -C "$E2E_WORK" --exclude=./bin --exclude=./run --exclude=./home/.cache -cf - . 2>/dev/null |
      tar -C "$evidence" -xf - 2>/dev/null
    echo "rig: the check's work folder is kept in ${evidence#"$REPO"/}" >&2
  fi
  if [ "${VELK_E2E_KEEP:-0}" = 1 ]; then
    echo "rig: kept $E2E_WORK" >&2
  else
    # A web process of the program may still be writing its shader cache for a moment.
    for _ in 1 2 3 4 5; do rm -rf "$E2E_WORK" 2>/dev/null && break; sleep 0.2; done
    [ -e "$E2E_WORK" ] && echo "rig: could not remove $E2E_WORK" >&2
  fi
  return 0
}
trap cleanup EXIT

# Nothing may touch the real home: every folder the desktop and the program use lives here,
# set before the bus starts so that the services it launches inherit them.
export HOME="$E2E_WORK/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$E2E_WORK/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG="${LANG:-C.UTF-8}"

# Xvfb chooses a free display itself and writes its number to the pipe.
exec 3> >(cat > "$E2E_WORK/display")
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$E2E_WORK/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$E2E_WORK/display" ] && break; sleep 0.05; done
[ -s "$E2E_WORK/display" ] || { echo "rig: Xvfb did not start" >&2; cat "$E2E_WORK/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(tr -d '[:space:]' < "$E2E_WORK/display")"

openbox > "$E2E_WORK/openbox.log" 2>&1 &
pids+=($!)
picom --backend xrender > "$E2E_WORK/picom.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

export E2E_CHECK="$check"
export E2E_HOST_LOG="$E2E_WORK/tray-host.log"
source "$REPO/tests/e2e/own_session.sh"
start_session_bus "$E2E_WORK/bus.log" || exit 2
pids+=("$bus_pid")
set +e
bash "$REPO/tests/e2e/session.sh" "$@"
status=$?
set -e
echo "rig: $(basename "$check") exit $status" >&2
exit "$status"
