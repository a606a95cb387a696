# Sourced by checks and benchmarks that need a desktop session. Inside the end-to-end rig
# (DISPLAY and a session bus set) velk_own_session returns at once; else it brings up Xvfb,
# openbox, picom and a session bus in a throwaway home, runs the calling script again inside
# them, tears them down and exits with that run's status.

# start_session_bus LOG: a session bus where a desktop keeps it, $XDG_RUNTIME_DIR/bus (the web
# processes' sandbox reaches a bus there, and not one under /tmp), as DBUS_SESSION_BUS_ADDRESS;
# its pid in $bus_pid. Fails when it does not come up.
start_session_bus() {
  dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" > "$1" 2>&1 &
  bus_pid=$!
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.05; done
  [ -S "$XDG_RUNTIME_DIR/bus" ] || { echo "the session bus did not start" >&2; cat "$1" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
}
velk_own_session() {  # script [args]
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then return 0; fi
  if [ -n "${VELK_OWN_SESSION:-}" ]; then return 0; fi
  local script="$1" scratch display xvfb openbox_pid picom_pid status bus_pid
  shift
  scratch="$(mktemp -d /tmp/velk-session.XXXXXX)"
  display=90
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache"
  export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export DISPLAY=":$display"
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp > "$scratch/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
  openbox > "$scratch/openbox.log" 2>&1 &
  openbox_pid=$!
  picom --backend xrender > "$scratch/picom.log" 2>&1 &
  picom_pid=$!
  sleep 0.5
  status=2
  if start_session_bus "$scratch/bus.log"; then
    VELK_OWN_SESSION=1 bash "$script" "$@"
    status=$?
    kill "$bus_pid" 2> /dev/null
    wait "$bus_pid" 2> /dev/null
  fi
  kill "$picom_pid" "$openbox_pid" "$xvfb" 2> /dev/null
  wait "$picom_pid" "$openbox_pid" "$xvfb" 2> /dev/null
  rm -rf "$scratch"
  exit "$status"
}

# host_program PROGRAM [CHOSEN]: the host program a check or benchmark drives: CHOSEN when given
# (the caller's STAGE_HOST or PROBE_HOST), else the rig's build of it ($E2E_BIN), else the most
# recently built one of the build folders. Prints nothing when there is none.
host_program() {
  if [ -n "${2:-}" ]; then echo "$2"; return; fi
  if [ -x "${E2E_BIN:-/nonexistent}/$1" ]; then echo "$E2E_BIN/$1"; return; fi
  ls -t "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"/build/*/tools/*/"$1" 2> /dev/null | head -1
}

# start_host_check PROGRAM CHOSEN FOLDER-NAME: the start of a check that drives a host program
# and runs on its own as well as in the rig (it needs report.sh): HOST (see host_program; without
# it the check fails at once), work (a folder inside the rig's, which keeps it when the check
# fails, else a new one under /tmp, removed at the end) and an EXIT trap that stops $host_pid.
start_host_check() {
  HOST="$(host_program "$1" "$2")"
  work="$(mktemp -d "${E2E_WORK:-/tmp}/$3.XXXXXX")"
  trap end_host_check EXIT
  if [ -z "$HOST" ]; then
    fail "$1" "not built (cmake --build <dir> --target $1)"
    finish
  fi
  mkdir -p "$SHOTS"
}
end_host_check() {
  if [ -n "${host_pid:-}" ] && kill "$host_pid" 2> /dev/null; then wait "$host_pid" 2> /dev/null; fi
  [ -n "${E2E_WORK:-}" ] || rm -rf "$work"
}
