// The three views in a real browser: both languages, with screenshots for a person to look at in
// build/browser-shots/, and the layout rules that only a browser can show.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { waitFor } from './harness.mjs'

export function viewTests({ repo, withPage }) {
  const shots = resolve(repo, 'build/browser-shots')
  mkdirSync(shots, { recursive: true })
  const shot = (page, name) => page.screenshot({ path: resolve(shots, `${name}.png`) })
  const calls = (page, prefix) => page.evaluate((p) => window.__fake.calls.filter((c) => c.name.startsWith(p)), prefix)

  return {
    async 'the pet window shows its menu and badge in both languages'() {
      const cases = [
        { locale: 'zh', items: ['取消置顶', '开启鼠标穿透', '隐藏', '退出'], badge: '未登录，请先扫码登录' },
        { locale: 'en', items: ['Unpin from top', 'Enable click-through', 'Hide', 'Exit'], badge: 'Not signed in — scan the QR code to log in' },
      ]
      for (const c of cases) {
        await withPage({ loggedIn: false, store: { locale: c.locale } }, async (page) => {
          await page.locator('.status-badge').waitFor()
          assert.equal(await page.locator('.status-badge').innerText(), c.badge)
          await page.mouse.click(30, 30, { button: 'right' })
          await page.locator('.context-menu').waitFor()
          assert.deepEqual(await page.locator('.context-menu button').allInnerTexts(), c.items)
          const box = await page.locator('.context-menu').boundingBox()
          assert.deepEqual([box.x, box.y], [30, 30], 'menu at the pointer')
          const exit = await page.locator('.context-menu .danger').evaluate((e) => getComputedStyle(e).color)
          assert.equal(exit, 'rgb(255, 123, 123)')
          await shot(page, `pet-menu-${c.locale}`)
          await page.mouse.click(200, 150)
          await page.locator('.context-menu').waitFor({ state: 'detached' })
        })
      }
    },

    async 'the pet menu near the edge opens at the pointer and is cut off'() {
      await withPage({ loggedIn: false, store: { locale: 'zh' } }, async (page) => {
        await page.mouse.click(240, 180, { button: 'right' })
        const box = await page.locator('.context-menu').boundingBox()
        assert.deepEqual([box.x, box.y], [240, 180])
        assert.ok(box.x + box.width > 260, 'extends past the window')
        await shot(page, 'pet-menu-edge')
      })
    },

    async 'the pet window: first press drags, the menu items reach the window'() {
      await withPage({ loggedIn: false, store: { locale: 'zh' } }, async (page) => {
        await page.locator('.status-badge').waitFor()
        await page.mouse.click(100, 100)
        await waitFor(page, () => window.__fake.calls.some((c) => c.name === 'plugin:window|start_dragging'))
        const sizes = (await calls(page, 'plugin:window|set_size')).map((c) => [c.args.width, c.args.height])
        assert.deepEqual(sizes[0], [520, 400])
        await page.mouse.click(50, 50, { button: 'right' })
        await page.locator('.context-menu button', { hasText: '开启鼠标穿透' }).click()
        await waitFor(page, () => window.__fake.calls.some((c) => c.name === 'plugin:window|set_ignore_cursor_events'))
        await page.mouse.click(50, 50, { button: 'right' })
        assert.equal(await page.locator('.context-menu button').nth(1).innerText(), '关闭鼠标穿透')
        await page.locator('.context-menu button', { hasText: '隐藏' }).click()
        await waitFor(page, () => window.__fake.calls.some((c) => c.name === 'plugin:window|hide'))
      })
    },

    async 'the pet stage takes the opacity, the badge keeps full opacity'() {
      await withPage({ loggedIn: false, store: { opacity: 0.5, locale: 'zh' } }, async (page) => {
        await waitFor(page, () => getComputedStyle(document.querySelector('.pet-stage')).opacity === '0.5')
        const badge = await page.locator('.status-badge').evaluate((e) => {
          let o = 1
          for (let n = e; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity)
          return o
        })
        assert.equal(badge, 1)
      })
    },

    async 'the sign-in page shows its Chinese texts whatever the language'() {
      for (const [locale, statuses, name] of [
        ['zh', ['NEW'], 'login-new'],
        ['en', ['NEW'], 'login-new-en-store'],
        ['zh', ['SCANNED'], 'login-scanned'],
        ['zh', ['EXPIRED'], 'login-expired'],
        ['zh', ['REJECTED'], 'login-rejected'],
      ]) {
        await withPage(
          { label: 'login', store: { locale }, pollStatuses: statuses, pollMs: 50 },
          async (page) => {
            await page.locator('.qr-code svg').waitFor()
            assert.equal(await page.locator('.login-title').innerText(), '扫码登录Quorral')
            assert.equal(await page.locator('.keep-row').innerText(), '保持登录状态')
            const hint = {
              NEW: '请用「Quorral」App 扫描上方二维码',
              SCANNED: '已扫码，请在手机上确认',
              EXPIRED: '请点击刷新后重新扫码',
              REJECTED: '你在手机上取消了本次登录',
            }[statuses[0]]
            await page.locator('.login-hint', { hasText: hint }).waitFor()
            const qr = await page.locator('.qr-box').boundingBox()
            assert.deepEqual([qr.width, qr.height], [220, 220])
            const svg = await page.locator('.qr-code svg').boundingBox()
            assert.ok(svg.width >= 216 && svg.height >= 216, `QR fills its box: ${svg.width}x${svg.height}`)
            const opacity = await page.locator('.qr-code').evaluate((e) => getComputedStyle(e).opacity)
            assert.equal(opacity, statuses[0] === 'NEW' ? '1' : '0.15')
            if (statuses[0] === 'EXPIRED' || statuses[0] === 'REJECTED') {
              await page.locator('.refresh-button', { hasText: '刷新二维码' }).waitFor()
              const bg = await page.locator('.qr-overlay').evaluate((e) => getComputedStyle(e).backgroundColor)
              assert.equal(bg, 'rgba(255, 255, 255, 0.82)')
            }
            await shot(page, name)
          },
          { width: 360, height: 460 },
        )
      }
    },

    async 'the sign-in page on CONFIRMED loads the window lookup and hands over to the pet'() {
      await withPage({ label: 'login', pollStatuses: ['CONFIRMED'], pollMs: 50 }, async (page) => {
        await waitFor(page, () => window.__fake.calls.some((c) => c.name === 'plugin:window|hide'))
        const seen = (await page.evaluate(() => window.__fake.calls))
          .filter((c) => c.name.startsWith('plugin:window') || c.name === 'plugin:event|emit')
          .filter((c) => c.name !== 'plugin:window|is_visible')
        assert.deepEqual(seen, [
          { name: 'plugin:window|get_all_windows', args: null },
          { name: 'plugin:window|show', args: { label: 'pet' } },
          { name: 'plugin:event|emit', args: { event: 'pet-login-succeeded', payload: null } },
          { name: 'plugin:window|hide', args: { label: 'login' } },
        ])
        assert.equal(await page.locator('.login-hint').innerText(), '登录成功，正在进入…')
        const chunks = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name))
        assert.equal(chunks.filter((n) => /\/assets\/webviewWindow-[\w-]+\.js$/.test(n)).length, 1, 'the lookup loaded on demand')
      }, { width: 360, height: 460 })
    },

    async 'the settings page in both languages, two columns that stack at 640 px'() {
      const update = { hasUpdate: true, currentVersion: '1.0.0', latestVersion: '1.2.0', downloadUrl: 'https://example.test/dl', notes: '修复若干问题\nFixes', isForceUpdate: false }
      for (const [locale, title] of [
        ['zh', 'Quorral设置'],
        ['en', 'Quorral Settings'],
      ]) {
        for (const width of [800, 641, 640, 420]) {
          await withPage(
            { label: 'settings', store: { locale, transparency: { version: 5, autoKey: false } }, update },
            async (page) => {
              await page.locator('h1', { hasText: title }).waitFor()
              const at = async (card) => page.locator(`[data-card="${card}"]`).boundingBox()
              const [tr, gen, disp, about] = [await at('transparency'), await at('general'), await at('display'), await at('about')]
              if (width > 640) {
                assert.ok(disp.x > tr.x + tr.width - 1, `${width}: display beside transparency`)
                assert.equal(Math.round(disp.y), Math.round(tr.y), `${width}: columns start together`)
                assert.ok(gen.y > tr.y && about.y > disp.y)
              } else {
                assert.equal(Math.round(disp.x), Math.round(tr.x), `${width}: stacked`)
                assert.ok(gen.y > tr.y && disp.y > gen.y && about.y > disp.y, `${width}: order kept`)
              }
              if (width === 800) {
                // The separator rule: the last row of each card has none.
                const borders = await page.evaluate(() =>
                  [...document.querySelectorAll('[data-card]')].map((c) => {
                    const rows = [...c.querySelectorAll(':scope > .row')]
                    return rows.map((r) => getComputedStyle(r).borderBottomWidth)
                  }),
                )
                for (const b of borders) {
                  assert.equal(b.at(-1), '0px')
                  assert.ok(b.slice(0, -1).every((w) => w === '1px'), JSON.stringify(b))
                }
                assert.equal(await page.locator('[data-key="settings.scale"] .value').innerText(), '2.0×')
                assert.equal(await page.locator('[data-key="settings.opacity"] .value').innerText(), '100%')
                assert.equal(await page.locator('[data-key="settings.currentVersion"] .value').innerText(), 'v1.0.0')
                await page.locator('.check-update').click()
                await page.locator('.go-download').waitFor()
                const lines = await page.locator('.update-message').innerText()
                assert.equal(lines.split('\n').length, 3, lines)
                await page.locator('.go-download').click()
                await waitFor(page, () => window.__fake.calls.some((c) => c.name === 'plugin:opener|open_url'))
              }
              await shot(page, `settings-${locale}-${width}`)
            },
            // Tall enough that the stacked page fits whole in the screenshot.
            { width, height: width > 640 ? 900 : 1500 },
          )
        }
      }
    },

    async 'the settings page switches language at once and saves slider moves'() {
      await withPage({ label: 'settings', store: { locale: 'zh' } }, async (page) => {
        await page.locator('h1', { hasText: 'Quorral设置' }).waitFor()
        await page.locator('[data-key="settings.language"] select').selectOption('en')
        await page.locator('h1', { hasText: 'Quorral Settings' }).waitFor()
        const set = await calls(page, 'set_locale')
        assert.deepEqual(set.map((c) => c.args), [{ locale: 'en' }])
        const scale = page.locator('[data-key="settings.scale"] input[type="range"]')
        await scale.fill('1')
        assert.equal(await page.locator('[data-key="settings.scale"] .value').innerText(), '1.0×')
        await scale.fill('5')
        assert.equal(await page.locator('[data-key="settings.scale"] .value').innerText(), '5.0×')
        await page.locator('[data-key="settings.opacity"] input[type="range"]').fill('0.1')
        assert.equal(await page.locator('[data-key="settings.opacity"] .value').innerText(), '10%')
        const stored = await page.evaluate(() => [window.__fake.store.scale, window.__fake.store.opacity])
        assert.deepEqual(stored, [5, 0.1])
        await page.locator('[data-key="settings.transparencyEnable"] input').uncheck()
        const keys = await page.locator('[data-card="transparency"] [data-key]').evaluateAll((els) => els.map((e) => e.dataset.key))
        assert.deepEqual(keys, ['settings.transparencyEnable', 'settings.transparencyHint'])
        await shot(page, 'settings-en-keying-off')
      }, { width: 800, height: 900 })
    },
  }
}
