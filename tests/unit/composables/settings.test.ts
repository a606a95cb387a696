import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSettings } from '../../../src/composables/useSettings'
import { CommandError } from '../../../src/platform/failure'
import { DEFAULT_SETTINGS } from '../../../src/composables/settings'
import { setLocaleChoice, systemLocale, t, useLocale } from '../../../src/composables/useLocale'
import { messageTable } from '../../../src/composables/messages'
import { followsSettingsChangedUntil, freshNative, settle } from '../support'

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

// The keying defaults, written out rather than taken from the module under test.
const WRITTEN_TRANSPARENCY = {
  version: 5,
  enabled: true,
  autoKey: true,
  keyColor: '#ffffff',
  tolerance: 0.07,
  softness: 0.145,
  centerGuard: 0.25,
}

function emitted(fake: ReturnType<typeof freshNative>): string[] {
  return fake.callsOf('plugin:event|emit').map((a) => a.event)
}

describe('settings load', () => {
  it('takes stored values that pass their tests and keeps defaults for the rest', async () => {
    const cases: { note: string; store: Record<string, unknown>; want: Partial<typeof DEFAULT_SETTINGS> }[] = [
      { note: 'empty', store: {}, want: { ...DEFAULT_SETTINGS } },
      { note: 'scale 7 ignored', store: { scale: 7 }, want: { scale: 2 } },
      { note: 'scale 5 taken', store: { scale: 5 }, want: { scale: 5 } },
      { note: 'scale as text', store: { scale: '3' }, want: { scale: 2 } },
      { note: 'opacity 0 ignored', store: { opacity: 0 }, want: { opacity: 1 } },
      { note: 'opacity 0.3', store: { opacity: 0.3 }, want: { opacity: 0.3 } },
      { note: 'locale fr ignored', store: { locale: 'fr' }, want: { locale: 'system' } },
      { note: 'locale en', store: { locale: 'en' }, want: { locale: 'en' } },
      { note: 'booleans', store: { autostart: true, alwaysOnTop: false }, want: { autostart: true, alwaysOnTop: false } },
      { note: 'non-boolean', store: { autostart: 'yes', alwaysOnTop: 0 }, want: { autostart: false, alwaysOnTop: true } },
      { note: 'env in a prod build', store: { env: 'dev' }, want: { env: 'prod' } },
    ]
    for (const c of cases) {
      const fake = freshNative()
      fake.on('get_app_env', () => 'prod')
      fake.store = structuredClone(c.store)
      const s = createSettings()
      await s.reload()
      expect(s.settings, c.note).toMatchObject(c.want)
    }
  })

  it('follows the dev-build env rule', async () => {
    const cases: [unknown, string, string][] = [
      ['dev', 'test', 'test'],
      ['dev', undefined as unknown as string, 'dev'],
      ['dev', 'staging', 'dev'],
      ['test', 'dev', 'test'],
      ['weird', 'dev', 'prod'],
    ]
    for (const [appEnv, stored, want] of cases) {
      const fake = freshNative()
      fake.on('get_app_env', () => appEnv)
      if (stored !== undefined) fake.store.env = stored
      const s = createSettings()
      await s.reload()
      expect(s.env.value, `${appEnv}/${stored}`).toBe(want)
      expect(s.canSwitchEnv.value).toBe(appEnv === 'dev')
    }
    const fake = freshNative()
    fake.fail('get_app_env', 'boom')
    fake.store.env = 'dev'
    const s = createSettings()
    await s.reload()
    expect([s.buildEnv.value, s.env.value]).toEqual(['prod', 'prod'])
  })

  it('merges a version 5 transparency over the defaults', async () => {
    const fake = freshNative()
    fake.store.transparency = { version: 5, tolerance: 0.2, extra: 'kept' }
    const s = createSettings()
    await s.reload()
    expect(s.transparency.value).toEqual({ ...WRITTEN_TRANSPARENCY, tolerance: 0.2, extra: 'kept' })
    expect(fake.saved).toBeUndefined()
  })

  it('replaces another version with the defaults and writes them back without an event', async () => {
    for (const stored of [{ version: 4, tolerance: 0.2 }, { tolerance: 0.2 }]) {
      const fake = freshNative()
      fake.store.transparency = stored
      const s = createSettings()
      await s.reload()
      await settle()
      expect(s.transparency.value).toEqual(WRITTEN_TRANSPARENCY)
      expect(fake.saved?.transparency).toEqual(WRITTEN_TRANSPARENCY)
      expect(emitted(fake)).toEqual([])
    }
  })

  it('keeps the last good value on a later load', async () => {
    const fake = freshNative()
    fake.store.scale = 4
    const s = createSettings()
    await s.reload()
    fake.store.scale = 9
    await s.reload()
    expect(s.settings.scale).toBe(4)
  })
})

describe('settings setters', () => {
  it('clamp, set the store, save, then emit settings-changed', async () => {
    const cases: [string, (s: ReturnType<typeof createSettings>) => Promise<void>, string, unknown][] = [
      ['scale 7', (s) => s.setScale(7), 'scale', 5],
      ['scale 0.5', (s) => s.setScale(0.5), 'scale', 1],
      ['opacity 0.05', (s) => s.setOpacity(0.05), 'opacity', 0.1],
      ['opacity 2', (s) => s.setOpacity(2), 'opacity', 1],
      ['top', (s) => s.setAlwaysOnTop(false), 'alwaysOnTop', false],
      ['env', (s) => s.setEnv('test'), 'env', 'test'],
      ['key', (s) => s.setTransparency({ keyColor: '#00ff00' }), 'transparency', { ...WRITTEN_TRANSPARENCY, keyColor: '#00ff00' }],
    ]
    for (const [note, act, key, want] of cases) {
      const fake = freshNative()
      const s = createSettings()
      await act(s)
      expect(fake.saved?.[key], note).toEqual(want)
      const names = fake.calls.map((c) => c.name)
      expect(names.slice(-3), note).toEqual(['plugin:store|set', 'plugin:store|save', 'plugin:event|emit'])
      expect(emitted(fake)).toEqual(['settings-changed'])
    }
  })

  it('stops at a failing step and keeps the value in memory', async () => {
    const fake = freshNative()
    fake.fail('plugin:store|save', 'save store failed: disk full')
    const s = createSettings()
    await expect(s.setScale(3)).rejects.toStrictEqual(new CommandError('save store failed: disk full'))
    expect(s.settings.scale).toBe(3)
    expect(emitted(fake)).toEqual([])
  })

  it('hands autostart and locale to the native side', async () => {
    const fake = freshNative()
    fake.on('apply_settings', () => null).on('set_locale', () => null)
    const s = createSettings()
    await s.setAutostart(true)
    await s.setLocale('en')
    expect(fake.callsOf('apply_settings')).toEqual([{ autostart: true }])
    expect(fake.callsOf('set_locale')).toEqual([{ locale: 'en' }])
    expect(useLocale().locale.value).toBe('en')
    expect(fake.callsOf('plugin:store|set')).toEqual([])
    fake.fail('set_locale', 'open store failed: x')
    await expect(s.setLocale('zh')).rejects.toStrictEqual(new CommandError('open store failed: x'))
    expect([s.settings.locale, useLocale().locale.value]).toEqual(['zh', 'zh'])
  })
})

describe('settings life', () => {
  it('resolves ready and reloads on every settings-changed after a good first load', async () => {
    const fake = freshNative()
    const s = createSettings()
    await s.start()
    await s.ready
    await followsSettingsChangedUntil(fake, s.settings, s.stop)
  })

  it('keeps defaults and does not listen when the first load fails', async () => {
    const fake = freshNative()
    fake.fail('plugin:store|get', 'open store failed: unreadable')
    const s = createSettings()
    await s.start()
    await s.ready
    fake.failures.clear()
    fake.store.scale = 4
    fake.deliver('settings-changed')
    await settle(30)
    expect(s.settings.scale).toBe(2)
  })
})

describe('texts', () => {
  it('has the same 41 keys in both tables', () => {
    expect(Object.keys(messageTable.zh)).toHaveLength(41)
    expect(Object.keys(messageTable.en).sort()).toEqual(Object.keys(messageTable.zh).sort())
  })

  it('looks up the current language and answers unknown keys as they are', () => {
    setLocaleChoice('zh')
    expect(t('menu.exit')).toBe('退出')
    expect(t('status.needLogin')).toBe('未登录，请先扫码登录')
    setLocaleChoice('en')
    expect(t('menu.exit')).toBe('Exit')
    expect(t('status.reconnecting')).toBe('Connection lost, reconnecting…')
    expect(t('no.such.key')).toBe('no.such.key')
    for (const key of ['constructor', 'toString', '__proto__']) expect(t(key), key).toBe(key)
  })

  it('reads the system language as Chinese only for zh', () => {
    const cases: [string | undefined, string][] = [
      ['zh-TW', 'zh'],
      ['ZH-cn', 'zh'],
      ['en-US', 'en'],
      ['', 'en'],
      [undefined, 'en'],
      ['fr', 'en'],
    ]
    for (const [lang, want] of cases) expect(systemLocale(lang ?? ''), String(lang)).toBe(want)
  })

  it('loads the stored locale into the language choice', async () => {
    const fake = freshNative()
    fake.store.locale = 'zh'
    setLocaleChoice('en')
    const s = createSettings()
    await s.reload()
    expect(useLocale().choice.value).toBe('zh')
    expect(t('menu.hide')).toBe('隐藏')
  })
})
