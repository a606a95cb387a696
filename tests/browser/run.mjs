// The pages in a real browser: headless Chromium, pages from dist/, a fake native side.
// Prints "N passed, N failed" as its last line.
import { resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import { makeClips } from './clips.mjs'
import { draws, drawCount, inWebKit, launch, openPage, serve, waitFor } from './harness.mjs'
import { viewTests } from './views.mjs'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const clipDir = makeClips(resolve(repo, 'build/browser-clips'))
const server = await serve(resolve(repo, 'dist'), clipDir)
const browser = await launch()

const tr = (patch) => ({ transparency: { version: 5, ...patch } })
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function withPage(cfg, body, viewport) {
  const p = await openPage(browser, server.base, cfg, viewport)
  try {
    await body(p.page)
    assert.deepEqual(p.errors, [], 'page errors')
  } finally {
    await p.close()
  }
}

async function lastDrawAfter(page, n = 4) {
  await waitFor(page, (k) => window.__probe.draws.length >= k, n)
  const all = await draws(page)
  return all[all.length - 1]
}

/** Pauses every video, lets the last frame settle and checks that no draw comes in the next `ms`. */
async function noDrawsWhilePaused(page, ms) {
  await page.evaluate(() => document.querySelectorAll('video').forEach((v) => v.pause()))
  await sleep(300)
  const before = await drawCount(page)
  await sleep(ms)
  assert.equal(await drawCount(page), before, 'no draws while paused')
}

/** In the page: the last draw shows the green subject. */
const greenDrawn = () => {
  const c = window.__probe.draws.at(-1)?.center
  return c && c[1] > 120 && c[0] < 60 && c[2] < 60
}

/** The clips the stage drew, by the colour of their subject, one letter a run of draws. */
async function clipRuns(page) {
  const centres = (await draws(page)).map((d) => (d.center[0] > 200 ? 'r' : d.center[2] > 200 ? 'b' : d.center[1] > 120 ? 'g' : '?'))
  return centres.join('').replace(/(.)\1+/g, '$1')
}

const tests = {
  async 'the build is one page, one module script, one style sheet and one lazy chunk'() {
    const assets = readdirSync(resolve(repo, 'dist/assets')).sort()
    assert.deepEqual(readdirSync(resolve(repo, 'dist')).sort(), ['assets', 'index.html'])
    assert.equal(assets.length, 3, assets.join(' '))
    // Sorted names follow the content hashes, so each kind is looked for on its own.
    for (const kind of [/^index-[\w-]+\.css$/, /^index-[\w-]+\.js$/, /^webviewWindow-[\w-]+\.js$/])
      assert.equal(assets.filter((a) => kind.test(a)).length, 1, `${kind}: ${assets.join(' ')}`)
  },

  async 'keys out a white background and keeps the subject'() {
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      const d = await lastDrawAfter(page)
      assert.deepEqual(d.corners, [0, 0, 0, 0], 'corners transparent')
      const [r, g, b, a] = d.center
      assert.equal(a, 255, 'subject opaque')
      assert.ok(r > 200 && g < 60 && b < 60, `subject red: ${d.center}`)
      assert.equal(await page.locator('.pet-placeholder').count(), 0)
    })
  },

  async 'with autoKey off keys out the fixed colour only'() {
    await withPage({ firstClip: '/clips/green_blue.mp4', store: tr({ autoKey: false, keyColor: '#00ff00' }) }, async (page) => {
      const d = await lastDrawAfter(page)
      assert.deepEqual(d.corners, [0, 0, 0, 0], 'green corners keyed')
      assert.equal(d.center[3], 255)
      assert.ok(d.center[2] > 200 && d.center[0] < 60, `subject blue: ${d.center}`)
    })
    await withPage({ firstClip: '/clips/green_blue.mp4', store: tr({ autoKey: false, keyColor: '#ffffff' }) }, async (page) => {
      const d = await lastDrawAfter(page)
      assert.deepEqual(d.corners, [255, 255, 255, 255], 'green kept when white is the key')
    })
  },

  async 'the key off shows the whole frame opaque'() {
    await withPage({ firstClip: '/clips/white_red.mp4', store: tr({ enabled: false }) }, async (page) => {
      const d = await lastDrawAfter(page)
      assert.deepEqual(d.corners, [255, 255, 255, 255])
    })
  },

  async 'centerGuard keeps a light subject that the plain tolerance keys out'() {
    const centreAlpha = async (guard) => {
      let alpha = -1
      await withPage({ firstClip: '/clips/white_light.mp4', store: tr({ centerGuard: guard }) }, async (page) => {
        const d = await lastDrawAfter(page)
        assert.deepEqual(d.corners, [0, 0, 0, 0])
        alpha = d.center[3]
      })
      return alpha
    }
    const guarded = await centreAlpha(0.9)
    const unguarded = await centreAlpha(0)
    assert.ok(guarded >= 60, `guarded subject kept: alpha ${guarded}`)
    assert.ok(unguarded <= 25, `unguarded subject keyed out: alpha ${unguarded}`)
  },

  async 'a swap between two clips draws no blank frame'() {
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      await lastDrawAfter(page, 3)
      await page.evaluate(() => window.__VELK_IPC__.dispatch('pet-ws-video', { petId: 1, url: '/clips/white_blue.mp4' }))
      await waitFor(page, () => {
        const d = window.__probe.draws
        const last = d[d.length - 1]
        return last && last.center[2] > 200 && last.center[0] < 60
      })
      await sleep(200)
      const all = await draws(page)
      const blank = all.filter((d) => d.opaque === 0)
      assert.equal(blank.length, 0, `${blank.length} blank draws of ${all.length}`)
      const colours = all.map((d) => (d.center[0] > 200 ? 'red' : d.center[2] > 200 ? 'blue' : 'other'))
      assert.ok(!colours.includes('other'), colours.join(','))
      assert.equal(colours.indexOf('blue'), colours.lastIndexOf('red') + 1, 'red then blue, once')
    })
  },

  async 'a clip that can play while the next loads into its element is not taken for the next'() {
    await withPage({ firstClip: '/clips/white_red.mp4', fetchDelayMs: { '/clips/white_green.mp4': 1500 } }, async (page) => {
      await lastDrawAfter(page, 3)
      await page.evaluate(() => {
        // Once blue's bytes are in the back element, and before it can play, green is pushed:
        // it loads into that same element while blue's canplay is still to come.
        const observer = new MutationObserver(() => {
          observer.disconnect()
          window.__VELK_IPC__.dispatch('pet-ws-video', { petId: 1, url: '/clips/white_green.mp4' })
        })
        for (const v of document.querySelectorAll('video')) observer.observe(v, { attributeFilter: ['src'] })
        window.__VELK_IPC__.dispatch('pet-ws-video', { petId: 1, url: '/clips/white_blue.mp4' })
      })
      await waitFor(page, greenDrawn, undefined, 10000)
      await sleep(200)
      const runs = await clipRuns(page)
      assert.equal(runs, 'rg', `clips shown: ${runs}`)
    })
  },

  async 'a lost WebGL context is restored and the clip drawn again'() {
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      await lastDrawAfter(page, 3)
      await page.evaluate(() => {
        window.__loseContext = document.querySelector('canvas').getContext('webgl').getExtension('WEBGL_lose_context')
        window.__loseContext.loseContext()
      })
      await sleep(300)
      const n = await drawCount(page)
      await page.evaluate(() => window.__loseContext.restoreContext())
      await waitFor(page, (k) => window.__probe.draws.length > k + 2, n)
      const d = (await draws(page)).at(-1)
      assert.deepEqual(d.corners, [0, 0, 0, 0], 'corners keyed again')
      assert.equal(d.center[3], 255, 'subject drawn again')
      assert.ok(d.center[0] > 200 && d.center[1] < 60, `subject red: ${d.center}`)
    })
  },

  async 'draws nothing while nothing plays'() {
    await withPage({ loggedIn: false }, async (page) => {
      await sleep(1000)
      assert.equal(await drawCount(page), 0)
      assert.equal(await page.locator('.pet-placeholder').innerText(), 'Loading...')
    })
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      await lastDrawAfter(page, 3)
      await noDrawsWhilePaused(page, 1000)
    })
  },

  async 'stops drawing while the page is hidden'() {
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      await lastDrawAfter(page, 3)
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' })
        document.dispatchEvent(new Event('visibilitychange'))
      })
      await sleep(200)
      const before = await drawCount(page)
      await sleep(800)
      assert.equal(await drawCount(page), before, 'no draws while hidden')
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' })
        document.dispatchEvent(new Event('visibilitychange'))
      })
      await waitFor(page, (n) => window.__probe.draws.length > n + 2, before)
    })
  },

  async 'without requestVideoFrameCallback draws each new frame once and nothing while paused'() {
    await withPage({ firstClip: '/clips/white_red.mp4', noFrameCallback: true }, async (page) => {
      await lastDrawAfter(page, 3)
      const n0 = await drawCount(page)
      await sleep(1000)
      const perSecond = (await drawCount(page)) - n0
      // Chromium counts decoded frames in batches, so fewer draws here; WebKitGTK is checked below.
      assert.ok(perSecond >= 1 && perSecond <= 30, `draws in 1 s of a 25 fps clip: ${perSecond}`)
      await noDrawsWhilePaused(page, 700)
    })
  },

  async 'a playlist moves on, also past the same clip twice in a row'() {
    await withPage({ firstClip: '/clips/white_red.mp4' }, async (page) => {
      await lastDrawAfter(page, 2)
      await page.evaluate(() =>
        window.__VELK_IPC__.dispatch('pet-ws-video', {
          petId: 1,
          url: '/clips/white_blue.mp4',
          playlist: [
            { url: '/clips/white_blue.mp4', loop: false },
            { url: '/clips/white_blue.mp4', loop: false },
            { url: '/clips/white_green.mp4', loop: true },
          ],
        }),
      )
      await waitFor(page, greenDrawn, undefined, 10000)
      const runs = await clipRuns(page)
      assert.equal(runs, 'rbg', `clips in order: ${runs}`)
    })
  },

  async 'a 6 MB clip plays through Media Source Extensions'() {
    await withPage({ firstClip: '/clips/big_white_red.mp4' }, async (page) => {
      const d = await lastDrawAfter(page, 4)
      const kinds = await page.evaluate(() => performance.getEntriesByName('velk:clip-source').map((e) => [e.detail.kind, e.detail.bytes]))
      assert.equal(kinds.length, 1)
      assert.equal(kinds[0][0], 'mse')
      assert.ok(kinds[0][1] > 5_000_000, `clip size ${kinds[0][1]}`)
      assert.equal(d.center[3], 255)
      assert.ok(d.corners.every((a) => a < 40), `corners mostly keyed: ${d.corners}`)
      // It loops: the first end restarts it and the stage goes on drawing.
      await waitFor(page, () => window.__probe.ended >= 1, undefined, 10000)
      const n = await drawCount(page)
      await waitFor(page, (k) => window.__probe.draws.length > k + 3, n)
    })
  },

  async 'in WebKitGTK a small keyed clip plays from a Blob'() {
    const r = await inWebKit(server.base, { firstClip: '/clips/white_red.mp4' }, 'window.__probe.draws.length >= 6')
    assert.equal(r.error, undefined, r.error)
    assert.ok(r.draws >= 6, `draws ${r.draws}`)
    assert.deepEqual(r.sources.map((s) => s.kind), ['blob'])
    assert.deepEqual(r.last.corners, [0, 0, 0, 0])
    assert.equal(r.last.center[3], 255)
    assert.ok(r.last.center[0] > 200 && r.last.center[1] < 60, `subject red: ${r.last.center}`)
  },

  async 'in WebKitGTK a 6 MB clip plays through Media Source Extensions and loops'() {
    const r = await inWebKit(
      server.base,
      { firstClip: '/clips/big_white_red.mp4' },
      'window.__probe.ended >= 1 && window.__probe.draws.length >= 10',
      30,
    )
    assert.equal(r.error, undefined, r.error)
    assert.deepEqual(r.sources.map((s) => s.kind), ['mse'])
    assert.ok(r.ended >= 1, `ended ${r.ended}`)
    assert.ok(r.videos.every((v) => !v.err), JSON.stringify(r.videos))
    assert.equal(r.last.center[3], 255)
    assert.ok(r.last.corners.every((a) => a < 40), `corners mostly keyed: ${r.last.corners}`)
  },

  async 'in WebKitGTK without compositing the stage still draws once per video frame'() {
    const r = await inWebKit(server.base, { firstClip: '/clips/white_red.mp4' }, 'window.__probe.draws.length >= 40', 20, '', {
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    })
    assert.equal(r.error, undefined, r.error)
    const rate = (r.draws - 1) / ((r.last.t - r.firstT) / 1000)
    assert.ok(rate >= 12 && rate <= 30, `draws/s of a 25 fps clip: ${rate.toFixed(1)}`)
    assert.deepEqual(r.last.corners, [0, 0, 0, 0])
  },

  async 'in WebKitGTK a swap between two clips draws no blank frame'() {
    const r = await inWebKit(
      server.base,
      { firstClip: '/clips/white_red.mp4', pushAfter: { draws: 5, payload: { petId: 1, url: '/clips/white_blue.mp4' } } },
      'window.__probe.draws.length > 5 && window.__probe.draws[window.__probe.draws.length - 1].center[2] > 200',
    )
    assert.equal(r.error, undefined, r.error)
    assert.equal(r.colours, 'rb')
    assert.equal(r.blank, 0)
  },

  async 'in WebKitGTK a hidden window draws and decodes nothing'() {
    const r = await inWebKit(server.base, { firstClip: '/clips/white_red.mp4' }, 'window.__probe.draws.length >= 6', 20, 'hide')
    assert.equal(r.error, undefined, r.error)
    assert.equal(r.hiddenState, 'hidden')
    assert.equal(r.drawsWhileHidden, 0)
    assert.equal(r.decodedWhileHidden, 0)
  },

  async 'the settings and login windows get the dark base'() {
    for (const label of ['settings', 'login', 'pet', 'other']) {
      await withPage({ label }, async (page) => {
        const info = await page.evaluate(() => ({
          cls: document.body.className,
          bg: getComputedStyle(document.body).backgroundColor,
        }))
        const dark = label === 'settings' || label === 'login'
        assert.equal(info.cls, dark ? 'settings-window' : '', label)
        assert.equal(info.bg, dark ? 'rgb(30, 31, 34)' : 'rgba(0, 0, 0, 0)', label)
        const scrolled = await page.evaluate(() => {
          const tall = document.createElement('div')
          tall.style.height = '2000px'
          document.querySelector('#app').append(tall)
          document.body.scrollTop = 500
          document.documentElement.scrollTop = 500
          return Math.max(document.body.scrollTop, document.documentElement.scrollTop)
        })
        assert.equal(scrolled > 0, dark, `${label} scrolls tall content: ${scrolled}`)
      })
    }
  },

  ...viewTests({ repo, withPage }),
}

let passed = 0
let failed = 0
const only = process.argv[2]
for (const [name, fn] of Object.entries(tests)) {
  if (only && !name.includes(only)) continue
  const t0 = Date.now()
  try {
    await fn()
    passed++
    console.log(`ok   ${name} (${Date.now() - t0} ms)`)
  } catch (e) {
    failed++
    console.log(`FAIL ${name}: ${e?.stack ?? e}`)
  }
}
await browser.close()
await server.close()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
