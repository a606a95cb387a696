import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import Settings from '../../../../src/views/settings/Settings.vue'
import { setLocaleChoice } from '../../../../src/composables/useLocale'
import { updateMessageFor } from '../../../../src/views/settings/format'
import { messageTable } from '../../../../src/composables/messages'
import { deferred, freshNative, settle } from '../../support'

type Fake = ReturnType<typeof freshNative>

;(globalThis as { __VELK_WINDOW_LABEL__?: string }).__VELK_WINDOW_LABEL__ = 'settings'

function native(opts: { store?: Record<string, unknown>; env?: string; autostart?: boolean | (() => unknown) } = {}): Fake {
  const fake = freshNative()
  fake.store = { locale: 'zh', ...opts.store }
  fake.on('get_app_env', () => opts.env ?? 'prod')
  fake.on('plugin:app|version', () => '1.0.0')
  const a = opts.autostart ?? false
  fake.on('plugin:autostart|is_enabled', typeof a === 'function' ? a : () => a)
  fake.on('apply_settings', () => null)
  fake.on('set_locale', () => null)
  fake.on('plugin:opener|open_url', () => null)
  return fake
}

let mounted: VueWrapper[] = []
beforeEach(() => {
  setLocaleChoice('system')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  mounted.splice(0).forEach((w) => w.unmount())
  vi.restoreAllMocks()
})

async function mountSettings(): Promise<VueWrapper> {
  const w = mount(Settings)
  mounted.push(w)
  await settle(40)
  return w
}

const rows = (w: VueWrapper, card: string) =>
  w.findAll(`[data-card="${card}"] [data-key]`).map((r) => r.attributes('data-key'))
const row = (w: VueWrapper, key: string) => w.find(`.row[data-key="${key}"]`)
const shown = (w: VueWrapper, key: string) => row(w, key).find('.value').text()
const slider = (w: VueWrapper, key: string) => row(w, key).find('input[type="range"]')

describe('settings page controls', () => {
  it('shows the transparency rows by the keying and auto-colour switches', async () => {
    const cases = [
      { enabled: false, autoKey: true, rows: ['settings.transparencyEnable', 'settings.transparencyHint'] },
      {
        enabled: true,
        autoKey: true,
        rows: [
          'settings.transparencyEnable',
          'settings.transparencyHint',
          'settings.autoKey',
          'settings.centerGuard',
          'settings.centerGuardHint',
          'settings.tolerance',
          'settings.softness',
        ],
      },
      {
        enabled: true,
        autoKey: false,
        rows: [
          'settings.transparencyEnable',
          'settings.transparencyHint',
          'settings.autoKey',
          'settings.keyColor',
          'settings.centerGuard',
          'settings.centerGuardHint',
          'settings.tolerance',
          'settings.softness',
        ],
      },
    ]
    for (const c of cases) {
      native({ store: { transparency: { version: 5, enabled: c.enabled, autoKey: c.autoKey } } })
      const w = await mountSettings()
      expect(rows(w, 'transparency'), `enabled ${c.enabled} autoKey ${c.autoKey}`).toEqual(c.rows)
      w.unmount()
      mounted = []
    }
  })

  it('shows the environment list only in a dev build', async () => {
    for (const [env, visible] of [
      ['dev', true],
      ['test', false],
      ['prod', false],
    ] as const) {
      native({ env })
      const w = await mountSettings()
      expect(rows(w, 'general'), env).toEqual(
        visible ? ['settings.autostart', 'settings.language', 'settings.env'] : ['settings.autostart', 'settings.language'],
      )
      w.unmount()
      mounted = []
    }
  })

  it('gives each slider its range and step and writes its value in its format', async () => {
    native({ store: { scale: 1, opacity: 0.1, transparency: { version: 5, centerGuard: 0.9, tolerance: 0.3, softness: 0 } } })
    const w = await mountSettings()
    const range = (key: string) => {
      const a = slider(w, key).attributes()
      return [a.min, a.max, a.step].map(Number)
    }
    expect(range('settings.centerGuard')).toEqual([0, 0.9, 0.05])
    expect(range('settings.tolerance')).toEqual([0, 0.3, 0.005])
    expect(range('settings.softness')).toEqual([0, 0.2, 0.005])
    expect(range('settings.scale')).toEqual([1, 5, 0.1])
    expect(range('settings.opacity')).toEqual([0.1, 1, 0.05])
    expect(shown(w, 'settings.scale')).toBe('1.0×')
    expect(shown(w, 'settings.opacity')).toBe('10%')
    expect(shown(w, 'settings.centerGuard')).toBe('0.90')
    expect(shown(w, 'settings.tolerance')).toBe('0.300')
    expect(shown(w, 'settings.softness')).toBe('0.000')
    await slider(w, 'settings.scale').setValue('5')
    await settle()
    expect(shown(w, 'settings.scale')).toBe('5.0×')
    await slider(w, 'settings.opacity').setValue('1')
    await settle()
    expect(shown(w, 'settings.opacity')).toBe('100%')
  })

  it('saves every slider input and announces it', async () => {
    const fake = native()
    const w = await mountSettings()
    await slider(w, 'settings.scale').setValue('1.5')
    await settle(20)
    await slider(w, 'settings.tolerance').setValue('0.2')
    await settle(20)
    expect(fake.saved?.scale).toBe(1.5)
    expect(fake.saved?.transparency).toMatchObject({ version: 5, tolerance: 0.2, softness: 0.145 })
    expect(fake.callsOf('plugin:event|emit').filter((e) => e.event === 'settings-changed')).toHaveLength(2)
    await row(w, 'settings.alwaysOnTop').find('input').setValue(false)
    await settle(20)
    expect(fake.saved?.alwaysOnTop).toBe(false)
    await row(w, 'settings.autoKey').find('input').setValue(false)
    await settle(20)
    await row(w, 'settings.keyColor').find('input').setValue('#00ff00')
    await settle(20)
    expect(fake.saved?.transparency).toMatchObject({ autoKey: false, keyColor: '#00ff00' })
  })

  it('switches every text to English at once, before the native side answers', async () => {
    const fake = native()
    const answer = deferred<null>()
    fake.on('set_locale', () => answer.promise)
    const w = await mountSettings()
    expect(w.find('h1').text()).toBe('Quorral设置')
    await row(w, 'settings.language').find('select').setValue('en')
    await settle()
    expect(fake.callsOf('set_locale')).toEqual([{ locale: 'en' }])
    expect(w.find('h1').text()).toBe('Quorral Settings')
    expect(w.findAll('h2').map((h) => h.text())).toEqual(['Transparency', 'General', 'Display', 'About'])
    expect(row(w, 'settings.language').find('option').text()).toBe('Follow system')
    expect(w.find('.check-update').text()).toBe('Check for updates')
    answer.resolve(null)
  })

  it('shows the version row, and "v" alone when the version cannot be read', async () => {
    native()
    const w = await mountSettings()
    expect(shown(w, 'settings.currentVersion')).toBe('v1.0.0')
    const fake = native()
    fake.fail('plugin:app|version', 'no')
    const w2 = await mountSettings()
    expect(shown(w2, 'settings.currentVersion')).toBe('v')
  })
})

describe('settings page launch at login', () => {
  it('shows the service answer over the file, until a later load differs', async () => {
    const answer = deferred<boolean>()
    const fake = native({ store: { autostart: false }, autostart: () => answer.promise })
    const w = await mountSettings()
    const box = () => (row(w, 'settings.autostart').find('input').element as HTMLInputElement).checked
    expect(box()).toBe(false)
    answer.resolve(true)
    await settle()
    expect(box()).toBe(true)
    expect(fake.saved, 'the answer is not written').toBeUndefined()
    fake.deliver('settings-changed')
    await settle(40)
    expect(box()).toBe(false)
  })

  it('a first load that ends after the answer shows the file value when it differs', async () => {
    for (const [stored, service] of [
      [true, false],
      [false, true],
    ] as const) {
      native({ store: { autostart: stored }, autostart: service })
      const w = await mountSettings()
      const box = (row(w, 'settings.autostart').find('input').element as HTMLInputElement).checked
      expect(box, `file ${stored}, service ${service}`).toBe(stored)
      w.unmount()
      mounted = []
    }
  })

  it('hands a change of the switch to apply_settings', async () => {
    const fake = native()
    const w = await mountSettings()
    await row(w, 'settings.autostart').find('input').setValue(true)
    await settle()
    expect(fake.callsOf('apply_settings')).toEqual([{ autostart: true }])
    expect((row(w, 'settings.autostart').find('input').element as HTMLInputElement).checked).toBe(true)
  })
})

describe('settings page update check', () => {
  const t = (key: string) => messageTable.zh[key] ?? key

  it('builds the message with and without notes', () => {
    expect(updateMessageFor({ hasUpdate: true, latestVersion: '1.2.0', notes: '修复若干问题' }, t)).toBe(
      '发现新版本 v1.2.0\n修复若干问题',
    )
    expect(updateMessageFor({ hasUpdate: true, latestVersion: '1.2.0', notes: '' }, t)).toBe('发现新版本 v1.2.0')
    expect(updateMessageFor({ hasUpdate: false, latestVersion: '1.2.0' }, t)).toBe('已是最新版本')
  })

  it('goes through checking, new version with download, then a failure removes the button', async () => {
    const fake = native()
    let answer = deferred<unknown>()
    fake.on('check_update', () => answer.promise)
    const w = await mountSettings()
    const button = () => w.find('.check-update')
    const message = () => (w.find('.update-message').exists() ? w.find('.update-message').text() : null)
    expect(message()).toBeNull()
    await button().trigger('click')
    expect(button().text()).toBe('检查中…')
    expect(button().attributes('disabled')).toBeDefined()
    answer.resolve({
      hasUpdate: true,
      currentVersion: '1.0.0',
      latestVersion: '1.2.0',
      downloadUrl: 'https://example.test/dl',
      notes: '修复若干问题',
      isForceUpdate: false,
    })
    await settle()
    expect(button().text()).toBe('检查更新')
    expect(button().attributes('disabled')).toBeUndefined()
    expect(message()).toBe('发现新版本 v1.2.0\n修复若干问题')
    await w.find('.go-download').trigger('click')
    await settle()
    expect(fake.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.test/dl' }])

    answer = deferred<unknown>()
    await button().trigger('click')
    expect(message(), 'cleared while checking').toBeNull()
    expect(w.find('.go-download').exists()).toBe(false)
    answer.reject('检查更新失败: 500 Internal Server Error')
    await settle()
    expect(message()).toBe('检查更新失败')
    expect(w.find('.go-download').exists()).toBe(false)
    expect(console.warn).toHaveBeenCalledWith('check update failed:', '检查更新失败: 500 Internal Server Error')
  })

  it('says up to date, and keeps the message in the language it was made in', async () => {
    const fake = native()
    fake.on('check_update', () => ({ hasUpdate: false, latestVersion: '', downloadUrl: '', notes: '' }))
    const w = await mountSettings()
    await w.find('.check-update').trigger('click')
    await settle()
    expect(w.find('.update-message').text()).toBe('已是最新版本')
    expect(w.find('.go-download').exists()).toBe(false)
    await row(w, 'settings.language').find('select').setValue('en')
    await settle()
    expect(w.find('.update-message').text()).toBe('已是最新版本')
  })

  it('logs a failed opening of the download address and shows nothing', async () => {
    const fake = native()
    fake.on('check_update', () => ({ hasUpdate: true, latestVersion: '2.0.0', downloadUrl: 'https://example.test/x', notes: '' }))
    fake.fail('plugin:opener|open_url', 'not allowed')
    const w = await mountSettings()
    await w.find('.check-update').trigger('click')
    await settle()
    await w.find('.go-download').trigger('click')
    await settle()
    expect(console.warn).toHaveBeenCalledWith('open url failed:', 'not allowed')
    expect(w.find('.update-message').text()).toBe('发现新版本 v2.0.0')
  })
})
