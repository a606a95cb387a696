# Looking up X windows, for the checks (lib.sh sources this file) and for those that run on
# their own beside lib.sh (check_windows.sh).

# window_of PID TITLE: the X window of the process with exactly this title; prints nothing when
# there is none.
window_of() {
  local id
  for id in $(xdotool search --pid "$1" 2>/dev/null); do
    if [ "$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')" = "$2" ]; then
      echo "$id"
      return 0
    fi
  done
  return 0
}
