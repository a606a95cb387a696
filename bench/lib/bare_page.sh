# Shared by the benchmarks that run the program beside bare pages (sourced inside the rig, REPO
# set): the pages' site on loopback, the window a process tree shows, and the end of a tree.

bare_site_port=48090
# serve_bare_site DIR CLIP: the bare page (index.html), the same-key page (same-key/, built from
# the stage's own sources) and CLIP beside each as clip.mp4, served from 127.0.0.1 (file URLs
# would taint the WebGL upload); prints the server's pid.
serve_bare_site() {
  local site="$1" clip="$2"
  mkdir -p "$site"
  cp "$REPO/bench/bare-page.html" "$site/index.html"
  cp "$clip" "$site/clip.mp4"
  (cd "$REPO" && NPM_CONFIG_UPDATE_NOTIFIER=false npx vite build bench/same-key --outDir "$site/same-key" \
    --emptyOutDir --base ./ --logLevel warn) >&2
  cp "$clip" "$site/same-key/clip.mp4"
  (cd "$site" && exec python3 -m http.server --bind 127.0.0.1 "$bare_site_port" > "$site.log" 2>&1) &
  echo $!
  for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$bare_site_port/index.html" 2> /dev/null && break; sleep 0.05; done
}
bare_site_url() {  # [PAGE]: the address of PAGE (a folder of the site; the bare page without it)
  echo "http://127.0.0.1:$bare_site_port/${1:+$1/}index.html"
}

viewable_window_of() {  # pid [name]: the viewable window of the pid's tree (named so, when a name is given)
  local pid id
  for pid in $(tree "$1"); do
    for id in $(xdotool search --pid "$pid" 2> /dev/null); do
      xwininfo -id "$id" 2> /dev/null | grep -q IsViewable || continue
      if [ -n "${2:-}" ]; then
        xprop -id "$id" _NET_WM_NAME 2> /dev/null | grep -q "\"$2\"" || continue
      fi
      echo "$id"
      return 0
    done
  done
  return 1
}
wait_window() {  # pid [name]: as viewable_window_of, waiting up to 30 s for the window to show
  local id
  for _ in $(seq 300); do
    id="$(viewable_window_of "$@")" && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
end_tree() {  # pid: ends the process and its descendants, the newest first, and waits for it
  local pids
  pids="$(tree "$1" | tac)"
  kill $pids 2> /dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2> /dev/null || break; sleep 0.1; done
  kill -9 $pids 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}
