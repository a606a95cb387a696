# Loads a page in a WebKitGTK 4.1 web view (the program's engine) with an init script, waits
# until a condition holds in the page or a deadline passes, and prints what the page's probe saw
# as one JSON line. Run under a display (xvfb-run).
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, script_path, condition, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
# "hide": once the condition holds, hide the window and report what the page drew meanwhile.
then_hide = len(sys.argv) > 5 and sys.argv[5] == "hide"
width, height = (int(n) for n in (sys.argv[6] if len(sys.argv) > 6 else "260x200").split("x"))

with open(script_path, encoding="utf-8") as f:
    init = f.read()

manager = WebKit2.UserContentManager()
manager.add_script(
    WebKit2.UserScript(
        init,
        WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START,
        None,
        None,
    )
)
view = WebKit2.WebView.new_with_user_content_manager(manager)
settings = view.get_settings()
settings.set_media_playback_requires_user_gesture(False)
settings.set_enable_webgl(True)
settings.set_enable_mediasource(True)
settings.set_enable_write_console_messages_to_stdout(True)
window = Gtk.Window()
window.set_default_size(width, height)
window.add(view)
window.show_all()
view.connect("load-failed", lambda v, ev, uri, err: print("load failed:", uri, err.message, file=sys.stderr))
view.connect("web-process-terminated", lambda v, reason: print("web process ended:", reason, file=sys.stderr))
view.load_uri(url)

# Frames decoded so far by every video element of the page.
DECODED = "[...document.querySelectorAll('video')].reduce((n, v) => n + v.getVideoPlaybackQuality().totalVideoFrames, 0)"
REPORT = """JSON.stringify(!window.__probe ? { error: 'no probe at ' + location.href } : {
  draws: window.__probe.draws.length,
  firstT: window.__probe.draws.length ? window.__probe.draws[0].t : null,
  ended: window.__probe.ended,
  blank: window.__probe.draws.filter(d => d.opaque === 0).length,
  colours: window.__probe.draws.map(d => !d.center ? '-' : d.center[0] > 200 ? 'r' : d.center[2] > 200 ? 'b' : d.center[1] > 120 ? 'g' : '?').join('').replace(/(.)\\1+/g, '$1'),
  times: window.__probe.times.slice().sort((a, b) => a - b),
  last: window.__probe.draws[window.__probe.draws.length - 1] || null,
  sources: performance.getEntriesByName('velk:clip-source').map(e => e.detail),
  videos: [...document.querySelectorAll('video')].map(v => ({src: !!v.getAttribute('src'), ready: v.readyState, t: v.currentTime, err: v.error && v.error.code})),
  frameCallback: 'requestVideoFrameCallback' in HTMLVideoElement.prototype,
  hiddenState: window.__hiddenState,
  drawsWhileHidden: window.__hiddenFrom === undefined ? null : window.__probe.draws.length - window.__hiddenFrom,
  decodedWhileHidden: window.__decodedAtHide === undefined ? null : """ + DECODED + """ - window.__decodedAtHide,
})"""


deadline = GLib.get_monotonic_time() + int(seconds * 1e6)


def done(view_, result):
    try:
        print(view_.evaluate_javascript_finish(result).to_string(), flush=True)
    except Exception as e:  # noqa: BLE001
        print(json.dumps({"error": str(e)}), flush=True)
    Gtk.main_quit()


def checked(view_, result):
    try:
        ok = view_.evaluate_javascript_finish(result).to_boolean()
    except Exception:  # noqa: BLE001  (the page may not be there yet)
        ok = False
    if ok and then_hide:
        window.hide()
        # Let the hiding reach the page, then count draws over a quiet stretch.
        GLib.timeout_add(1000, mark)
    elif ok or GLib.get_monotonic_time() > deadline:
        view.evaluate_javascript(REPORT, -1, None, None, None, done)
    else:
        GLib.timeout_add(100, poll)


def mark():
    script = (
        "window.__hiddenFrom = window.__probe.draws.length; window.__hiddenState = document.visibilityState;"
        "window.__decodedAtHide = " + DECODED
    )
    view.evaluate_javascript(script, -1, None, None, None, None)
    GLib.timeout_add(1500, lambda: view.evaluate_javascript(REPORT, -1, None, None, None, done) and False)
    return False


def poll():
    view.evaluate_javascript("!!(window.__probe && (" + condition + "))", -1, None, None, None, checked)
    return False


GLib.timeout_add(100, poll)
Gtk.main()
