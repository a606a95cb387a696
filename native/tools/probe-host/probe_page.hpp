/*
 * Exercises the host's bridge from inside a web view and sends the findings back as reports.
 * invoke() posts a command, as JSON or raw bytes, and throws the reply's text unless the status is
 * 200; outcome() turns that into a value, so a refused command becomes a finding and does not stop
 * the run. Events come the other way, through dispatch() to the functions registered with
 * listen(). On load the page reports its label and origin; only the one labelled "pet" then asks
 * for the mode and runs probe() or bench(), while the others go on listening.
 */
#pragma once

// The probe host's one page. Every window loads it; it reports what it sees through the host's
// `report` command, which the host writes to standard output as "PROBE <json>" lines.

#include <string_view>

namespace velk::probe {

// pattern() must stay equal to the host's pattern_bytes(), as each side checks the other's bytes:
// index 0 gives 7, index 8 gives 255 % 251 = 4. probe() sends its findings before it tries to
// navigate, since a page that did leave could no longer report. The 1500 ms timer is set before
// the first navigation and fires after the second at 300 ms, so one "stayed" report covers both.
// bench() makes 50 untimed calls first, then times 20 batches of 100, hence 2000 rounds; for 20
// figures median() takes index 10, the upper middle one.
inline constexpr std::string_view page_html = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>
html, body { margin: 0; background: transparent; overflow: hidden; font: bold 20px sans-serif; }
#card { position: absolute; inset: 20px; border-radius: 40px; display: flex; align-items: center;
        justify-content: center; color: #fff; background: rgba(110, 70, 200, 0.85); }
</style></head>
<body><div id="card">probe</div>
<script>
(function () {
  const label = window.__VELK_WINDOW_LABEL__;
  const labelAtStart = typeof label === 'string' ? label : null;
  const listeners = new Map();
  window.__VELK_IPC__ = {
    dispatch(name, payload) { for (const fn of listeners.get(name) || []) fn(payload); }
  };
  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }
  async function invoke(name, args) {
    const init = { method: 'POST' };
    if (args instanceof ArrayBuffer) {
      init.headers = { 'Content-Type': 'application/octet-stream' }; init.body = args;
    } else if (args !== undefined) {
      init.headers = { 'Content-Type': 'application/json' }; init.body = JSON.stringify(args);
    }
    const r = await fetch('velk://localhost/ipc/' + encodeURIComponent(name), init);
    const type = (r.headers.get('Content-Type') || '').split(';')[0].trim();
    const body = await r.arrayBuffer();
    if (r.status !== 200) throw new TextDecoder().decode(body);
    if (type === 'application/octet-stream') return body;
    const text = new TextDecoder().decode(body);
    return text === '' ? null : JSON.parse(text);
  }
  async function outcome(promise) {
    try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, error: String(e) }; }
  }
  function report(what) { return invoke('report', Object.assign({ label: labelAtStart }, what)); }
  window.__probe = { invoke, outcome, report };

  listen('probe-event', (payload) => { report({ event: 'probe-event', payload }); });
  listen('velk://focus', (focused) => { report({ focus: focused }); });
  listen('probe-resize', async () => {
    if (labelAtStart !== 'pet') return;
    const size = await outcome(invoke('plugin:window|set_size', { label: 'pet', width: 300, height: 230 }));
    const top = await outcome(invoke('plugin:window|set_always_on_top', { label: 'pet', value: false }));
    const through = await outcome(invoke('plugin:window|set_ignore_cursor_events', { label: 'pet', value: true }));
    report({ resized: size.ok && top.ok && through.ok });
  });
  // As the pet does: pressing the left button starts moving the window with the pointer.
  window.addEventListener('mousedown', async (e) => {
    if (e.button !== 0) return;
    const drag = await outcome(invoke('plugin:window|start_dragging', { label: labelAtStart }));
    report({ dragging: drag.ok ? true : drag.error });
  });

  function pattern(i) { return (i * 31 + 7) % 251; }
  function median(list) { const s = list.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

  async function probe() {
    const r = {};
    const echoArgs = { n: 42, text: '你好 "probe"', list: [1, 2, 3], nested: { ok: true } };
    const echo = await outcome(invoke('echo', echoArgs));
    r.echo = echo.ok && JSON.stringify(echo.value) === JSON.stringify(echoArgs);
    const big = await outcome(invoke('bytes', { size: 2 * 1024 * 1024 }));
    if (big.ok && big.value instanceof ArrayBuffer) {
      const view = new Uint8Array(big.value);
      let intact = view.length === 2 * 1024 * 1024;
      for (let i = 0; intact && i < view.length; i++) if (view[i] !== pattern(i)) intact = false;
      r.bytes = intact;
    } else {
      r.bytes = false;
    }
    const upload = new Uint8Array(1000).map((_, i) => pattern(i));
    const sent = await outcome(invoke('bytes_length', upload.buffer));
    r.upload = sent.ok && sent.value === 1000;
    const missing = await outcome(invoke('no_such_command', {}));
    r.notFound = missing.ok ? 'answered' : missing.error;
    const order = await outcome(invoke('main_order'));
    r.mainOrder = order.ok ? order.value : order.error;
    const minimize = await outcome(invoke('plugin:window|minimize', { label: 'pet' }));
    r.minimize = minimize.ok ? 'ran' : minimize.error;
    const move = await outcome(invoke('plugin:window|set_position', { label: 'pet', x: 0, y: 0 }));
    r.move = move.ok ? 'ran' : move.error;
    const file = await outcome(invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    r.fileUrl = file.ok ? 'ran' : file.error;
    const windows = await outcome(invoke('plugin:window|get_all_windows'));
    r.windows = windows.ok ? windows.value : windows.error;
    const visible = await outcome(invoke('plugin:window|is_visible', { label: 'login' }));
    r.loginVisible = visible.ok ? visible.value : visible.error;
    const version = await outcome(invoke('plugin:app|version'));
    r.version = version.ok ? version.value : version.error;
    await invoke('plugin:store|set', { path: 'probe.json', key: 'k', value: [1, 'two'] });
    const stored = await outcome(invoke('plugin:store|get', { path: 'probe.json', key: 'k' }));
    r.store = stored.ok ? stored.value : stored.error;
    const escape = await outcome(invoke('plugin:store|get', { path: '../escape.json', key: 'k' }));
    r.storeEscape = escape.ok ? 'ran' : escape.error;
    const foreign = await outcome(fetch('velk://otherhost/ipc/echo', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"x":1}' }).then(async (x) => {
        if (x.status !== 200) throw 'status ' + x.status;
        return await x.text();
      }));
    r.otherOrigin = foreign.ok ? 'answered' : foreign.error;
    await report({ probe: r });
    document.getElementById('card').textContent = 'probe ' + labelAtStart;
    // Events from a worker thread reach every window, this one included.
    await invoke('emit_from_worker', { event: 'probe-event', payload: { from: 'worker', n: 7 } });
    // A page never leaves the program's own origin: both navigations are refused, the page stays.
    setTimeout(() => { report({ stayed: location.href }); }, 1500);
    location.href = 'https://example.org/';
    setTimeout(() => { location.href = 'file:///etc/passwd'; }, 300);
  }

  // The page's clock is coarse (about 1 ms), so each figure is the mean of a batch, and the
  // median is taken over batches.
  async function bench() {
    for (let i = 0; i < 50; i++) await invoke('echo', { i });
    const rounds = [];
    for (let batch = 0; batch < 20; batch++) {
      const t = performance.now();
      for (let i = 0; i < 100; i++) await invoke('echo', { i });
      rounds.push((performance.now() - t) / 100);
    }
    const transfer = [], local = [];
    const keep = [];
    for (let batch = 0; batch < 5; batch++) {
      let t = performance.now();
      for (let i = 0; i < 4; i++) keep[i] = await invoke('bytes', { size: 2 * 1024 * 1024 });
      transfer.push((performance.now() - t) / 4);
      t = performance.now();
      let sum = 0;
      for (let i = 0; i < 4; i++) {
        const copy = new Uint8Array(keep[i]).slice();
        for (let j = 0; j < copy.length; j += 4096) sum += copy[j];
      }
      local.push((performance.now() - t) / 4 + (sum < 0 ? 1 : 0));
    }
    await report({ bench: { invokeMedianMs: median(rounds), bytesMedianMs: median(transfer),
                            memoryMedianMs: median(local), rounds: rounds.length * 100 } });
  }

  window.addEventListener('load', async () => {
    await report({ loaded: true, labelAtStart, origin: location.origin });
    if (labelAtStart !== 'pet') return;
    const mode = await invoke('mode');
    if (mode === 'bench') await bench(); else if (mode === 'probe') await probe();
  });
})();
</script></body></html>
)PAGE";

}  // namespace velk::probe
