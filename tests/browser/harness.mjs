// Serves dist/ and the clips, and opens the page in headless Chromium with a fake native side.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { execFile } from 'node:child_process'
import { writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'
import { fakeCommands } from './fakeCommands.mjs'

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.mp4': 'video/mp4' }

export async function serve(distDir, clipDir) {
  const server = createServer(async (req, res) => {
    if (req.url === '/favicon.ico') return res.writeHead(204).end()
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
    const file = path.startsWith('/clips/') ? join(clipDir, path.slice(7)) : join(distDir, path === '/' ? 'index.html' : path)
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
      '--ignore-gpu-blocklist',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-background-timer-throttling',
    ],
  })
}

// Runs in the page before its own scripts (after fakeCommands): the fake native side and a probe
// on the WebGL canvas.
function pageSetup(cfg) {
  window.__VELK_WINDOW_LABEL__ = cfg.label
  // A web view without requestVideoFrameCallback (WebKitGTK without compositing).
  if (cfg.noFrameCallback) delete HTMLVideoElement.prototype.requestVideoFrameCallback
  const store = structuredClone(cfg.store)
  const calls = []
  window.__fake = { calls, store }
  const answers = fakeCommands(cfg, calls, store, (event, payload) => window.__VELK_IPC__.dispatch(event, payload))
  window.__VELK_TRANSPORT__ = {
    async request(name, args) {
      calls.push({ name, args })
      // Anything else answers null.
      const answer = answers[name]
      return answer ? answer(args ?? {}) : null
    },
  }
  const probe = { draws: [], readback: cfg.readback, timing: cfg.timing, times: [], ended: 0 }
  window.__probe = probe
  document.addEventListener('ended', () => probe.ended++, true)
  const original = HTMLCanvasElement.prototype.getContext
  HTMLCanvasElement.prototype.getContext = function (type, attrs) {
    const ctx = original.call(this, type, attrs)
    if (type !== 'webgl' || !ctx || ctx.__probed) return ctx
    ctx.__probed = true
    const tex = ctx.texImage2D.bind(ctx)
    const drawArrays = ctx.drawArrays.bind(ctx)
    let t0 = 0
    ctx.texImage2D = (...args) => {
      if (args.length === 6 && args[5] instanceof HTMLVideoElement) t0 = performance.now()
      return tex(...args)
    }
    ctx.drawArrays = (...args) => {
      drawArrays(...args)
      if (probe.timing) {
        ctx.finish()
        const px = new Uint8Array(4)
        ctx.readPixels(0, 0, 1, 1, ctx.RGBA, ctx.UNSIGNED_BYTE, px)
        probe.times.push(performance.now() - t0)
      }
      const rec = { t: performance.now() }
      if (probe.readback) {
        const w = ctx.drawingBufferWidth
        const h = ctx.drawingBufferHeight
        const px = new Uint8Array(w * h * 4)
        ctx.readPixels(0, 0, w, h, ctx.RGBA, ctx.UNSIGNED_BYTE, px)
        let opaque = 0
        for (let i = 3; i < px.length; i += 4) if (px[i] > 200) opaque++
        const at = (x, y) => Array.from(px.subarray((y * w + x) * 4, (y * w + x) * 4 + 4))
        rec.opaque = opaque
        rec.corners = [at(3, h - 4), at(w - 4, h - 4), at(3, 3), at(w - 4, 3)].map((p) => p[3])
        rec.center = at(w >> 1, h >> 1)
      }
      probe.draws.push(rec)
      // A scripted push once enough has been drawn (for web views the test cannot drive).
      if (cfg.pushAfter && probe.draws.length === cfg.pushAfter.draws)
        setTimeout(() => window.__VELK_IPC__.dispatch('pet-ws-video', cfg.pushAfter.payload))
    }
    return ctx
  }
}

/** The set-up as a script text, for every web view. */
export function initScript(cfg) {
  return `const fakeCommands = ${fakeCommands.toString()};\n(${pageSetup.toString()})(${JSON.stringify({ ...DEFAULT_PAGE, ...cfg })});`
}

export const DEFAULT_PAGE = {
  label: 'pet',
  loggedIn: true,
  petId: 1,
  status: 'connected',
  firstClip: '',
  profile: null,
  store: {},
  noFrameCallback: false,
  readback: true,
  timing: false,
  pushAfter: null,
  keepLoggedIn: true,
  qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="220" height="220"><rect width="29" height="29" fill="#ffffff"/><path fill="#111111" d="M4 4h7v7h-7zM18 4h7v7h-7zM4 18h7v7h-7zM13 13h3v3h-3z"/></svg>',
  pollStatuses: ['NEW'],
  pollMs: 60000,
  fetchDelayMs: {},
  update: { hasUpdate: false, currentVersion: '1.0.0', latestVersion: '1.0.0', downloadUrl: '', notes: '', isForceUpdate: false },
}

export async function openPage(browser, base, cfg, viewport = { width: 260, height: 200 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  await page.addInitScript({ content: initScript(cfg) })
  await page.goto(base + '/')
  return { page, errors, close: () => context.close() }
}

export const draws = (page) => page.evaluate(() => window.__probe.draws)
export const drawCount = (page) => page.evaluate(() => window.__probe.draws.length)

export async function waitFor(page, fn, arg, timeout = 8000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 50 })
}

/**
 * Opens the page in a WebKitGTK web view under Xvfb, waits until `condition` (page JavaScript)
 * holds or `seconds` pass, and answers what the probe saw.
 */
export async function inWebKit(base, cfg, condition, seconds = 20, then = '', env = {}, size = '260x200') {
  const script = join(tmpdir(), `velk-webkit-${process.pid}-${Date.now()}.js`)
  await writeFile(script, initScript(cfg))
  const probe = new URL('./webkit_probe.py', import.meta.url).pathname
  const { stdout } = await promisify(execFile)(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1600x1200x24', '/usr/bin/python3', probe, base + '/', script, condition, String(seconds), then, size],
    { encoding: 'utf8', timeout: (seconds + 30) * 1000, env: { ...process.env, ...env } },
  )
  const line = stdout.trim().split('\n').filter((l) => l.startsWith('{')).pop()
  return JSON.parse(line ?? '{"error":"no report"}')
}
