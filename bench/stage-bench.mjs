// Pet stage figures in headless Chromium (pages from dist/, a fake native side):
// the page-side cost of one keyed frame at 260 x 200 and at scale 5, how many frames are drawn
// per second while a 25 fps clip loops and while nothing plays, and the in-page fragmenting of
// a 6 MB clip. Prints figures; passes or fails nothing.
import { resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { makeClips } from '../tests/browser/clips.mjs'
import { drawCount, inWebKit, launch, openPage, serve, waitFor } from '../tests/browser/harness.mjs'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const clipDir = makeClips(resolve(repo, 'build/browser-clips'))
const server = await serve(resolve(repo, 'dist'), clipDir)
const browser = await launch()
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const SECONDS = Number(process.env.STAGE_BENCH_SECONDS ?? 5)

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b)
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))]
  return { n: s.length, median: q(0.5), p90: q(0.9) }
}

async function page(cfg, viewport) {
  const p = await openPage(browser, server.base, cfg, viewport)
  await p.page.evaluate(() => (window.__probe.readback = false))
  return p
}

async function frameCost(scale) {
  const viewport = { width: 260 * scale, height: 200 * scale }
  const p = await page({ firstClip: '/clips/white_red.mp4' }, viewport)
  await waitFor(p.page, () => window.__probe.draws.length >= 3)
  await p.page.evaluate(() => {
    window.__probe.timing = true
    window.__probe.times = []
  })
  await sleep(SECONDS * 1000)
  const times = await p.page.evaluate(() => window.__probe.times)
  await p.close()
  const s = stats(times)
  console.log(
    `keyed frame at ${viewport.width}x${viewport.height} (scale ${scale}): median ${s.median.toFixed(2)} ms, p90 ${s.p90.toFixed(2)} ms over ${s.n} frames (upload + draw + finish)`,
  )
}

async function drawRate() {
  const p = await page({ firstClip: '/clips/white_red.mp4' })
  await waitFor(p.page, () => window.__probe.draws.length >= 3)
  // Count the frames the video itself presents, beside the stage's draws.
  await p.page.evaluate(() => {
    window.__frames = 0
    const watch = (v) =>
      v.requestVideoFrameCallback(() => {
        if (!v.paused) window.__frames++
        watch(v)
      })
    document.querySelectorAll('video').forEach(watch)
  })
  const d0 = await drawCount(p.page)
  const f0 = await p.page.evaluate(() => window.__frames)
  await sleep(SECONDS * 1000)
  const draws = (await drawCount(p.page)) - d0
  const frames = (await p.page.evaluate(() => window.__frames)) - f0
  await p.close()
  console.log(
    `25 fps clip looping: ${(draws / SECONDS).toFixed(1)} draws/s, ${(frames / SECONDS).toFixed(1)} video frames/s (target: draws <= frames)`,
  )
}

async function idleRate() {
  const p = await page({ loggedIn: false })
  await sleep(1000)
  const d0 = await drawCount(p.page)
  await sleep(SECONDS * 1000)
  const draws = (await drawCount(p.page)) - d0
  await p.close()
  const q = await page({ firstClip: '/clips/white_red.mp4' })
  await waitFor(q.page, () => window.__probe.draws.length >= 3)
  await q.page.evaluate(() => document.querySelectorAll('video').forEach((v) => v.pause()))
  await sleep(500)
  const p0 = await drawCount(q.page)
  await sleep(SECONDS * 1000)
  const pausedDraws = (await drawCount(q.page)) - p0
  await q.close()
  console.log(
    `nothing playing: ${(draws / SECONDS).toFixed(1)} draws/s with no clip, ${(pausedDraws / SECONDS).toFixed(1)} draws/s with the clip paused (target: 0)`,
  )
}

async function bigClip() {
  const p = await page({ firstClip: '/clips/big_white_red.mp4' })
  await waitFor(p.page, () => window.__probe.draws.length >= 3, undefined, 20000)
  const m = await p.page.evaluate(() =>
    performance.getEntriesByName('velk:clip-source').map((e) => ({ ms: e.duration, ...e.detail })),
  )
  await p.close()
  for (const e of m)
    console.log(`clip source for ${(e.bytes / 1e6).toFixed(1)} MB: ${e.kind}, prepared in ${e.ms.toFixed(1)} ms`)
}

async function webkitFrameCost(scale) {
  const size = `${260 * scale}x${200 * scale}`
  try {
    const r = await inWebKit(server.base, { firstClip: '/clips/white_red.mp4', readback: false, timing: true }, 'false', SECONDS + 1, '', {}, size)
    const t = r.times.slice(5)
    const q = (p) => t[Math.min(t.length - 1, Math.floor(p * t.length))]
    console.log(`WebKitGTK keyed frame at ${size} (scale ${scale}): median ${q(0.5).toFixed(2)} ms, p90 ${q(0.9).toFixed(2)} ms over ${t.length} frames (upload + draw + finish)`)
  } catch (e) {
    console.log(`WebKitGTK frame cost at ${size} not measured: ${e.message ?? e}`)
  }
}

async function webkitRate() {
  for (const [mode, env] of [
    ['accelerated compositing', {}],
    ['compositing off', { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }],
  ]) {
    try {
      const r = await inWebKit(server.base, { firstClip: '/clips/white_red.mp4', readback: false }, 'false', SECONDS + 2, '', env)
      const secs = (r.last.t - r.firstT) / 1000
      console.log(`WebKitGTK 2.50 under Xvfb (${mode}), 25 fps clip looping: ${((r.draws - 1) / secs).toFixed(1)} draws/s`)
    } catch (e) {
      console.log(`WebKitGTK (${mode}) draw rate not measured: ${e.message ?? e}`)
    }
  }
}

try {
  console.log(`== pet stage (headless Chromium, SwiftShader; ${SECONDS} s a figure)`)
  await frameCost(1)
  await frameCost(5)
  await drawRate()
  await idleRate()
  await bigClip()
  await webkitRate()
  await webkitFrameCost(1)
  await webkitFrameCost(5)
} finally {
  await browser.close()
  await server.close()
}
