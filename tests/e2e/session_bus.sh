# What the program leaves on the session bus, for the checks (lib.sh sources this file) and for
# those that run on their own beside lib.sh (check_stage.sh).

# media_player_names: the MPRIS players on the session bus, one name a line; fails when the bus
# does not answer.
media_player_names() {
  local names
  names="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames)" || return 1
  sed -n 's/^ *string "\(org\.mpris\.MediaPlayer2\..*\)"$/\1/p' <<< "$names"
}

# web_bus_proxy_of PID: the pid of the filtered bus that the program PID gives its web processes;
# prints nothing when there is none.
web_bus_proxy_of() { pgrep -f "^xdg-dbus-proxy .* [^ ]*-web-bus-$1 " || true; }
# no_web_bus_proxy_of PID: true when the program PID has left no such bus running.
no_web_bus_proxy_of() { test -z "$(web_bus_proxy_of "$1")"; }
# no_web_bus_socket_of PID: true when the program PID has left no socket of that bus behind.
no_web_bus_socket_of() { ! compgen -G "${XDG_RUNTIME_DIR:?}/*-web-bus-$1" > /dev/null; }
