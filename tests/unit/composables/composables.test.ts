import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { useSettings } from '../../../src/composables/useSettings'
import { usePetPlayback } from '../../../src/playback/usePetPlayback'
import SliderRow from '../../../src/views/settings/SliderRow.vue'
import { setLocaleChoice } from '../../../src/composables/useLocale'
import { followsSettingsChangedUntil, freshNative, settle } from '../support'

afterEach(() => {
  vi.restoreAllMocks()
  setLocaleChoice('system')
})

describe('the use composables outside a component', () => {
  it('useSettings loads at once, follows settings-changed and stops with its scope', async () => {
    const fake = freshNative()
    fake.on('get_app_env', () => 'prod')
    fake.store = { scale: 3 }
    const scope = effectScope()
    const s = scope.run(() => useSettings())!
    await s.ready
    await settle(20)
    expect(s.settings.scale).toBe(3)
    await followsSettingsChangedUntil(fake, s.settings, () => scope.stop())
  })

  it('usePetPlayback starts at once and stops taking pushes with its scope', async () => {
    const fake = freshNative()
    fake.on('ws_status', () => ({ status: 'disconnected', reason: null }))
    fake.on('get_latest_pet_video', () => '')
    fake.on('get_pet_behavior_profile', () => null)
    const scope = effectScope()
    const pb = scope.run(() => usePetPlayback({ env: ref('prod'), petId: ref(5), ready: Promise.resolve() }))!
    await settle(20)
    expect(fake.callsOf('ws_status')).toHaveLength(1)
    fake.deliver('pet-ws-video', { petId: 5, url: 'a.mp4' })
    expect(pb.nextVideoUrl.value).toBe('a.mp4')
    scope.stop()
    fake.deliver('pet-ws-video', { petId: 5, url: 'b.mp4' })
    expect(pb.nextVideoUrl.value).toBe('a.mp4')
  })
})

describe('slider row', () => {
  it('shows its label, value and hint by their keys and answers each move as a number', async () => {
    setLocaleChoice('en')
    const cases = [
      { hint: 'settings.scaleHint', hints: ['Defaults to 2.0×, adjustable from 1.0× to 5.0×. Too large and the video gets blurry.'] },
      { hint: undefined, hints: [] },
    ]
    for (const c of cases) {
      const w = mount(SliderRow, {
        props: { name: 'settings.scale', hint: c.hint, value: 2, min: 1, max: 5, step: 0.1, format: (v: number) => `${v.toFixed(1)}×` },
      })
      expect(w.attributes('data-key')).toBe('settings.scale')
      expect(w.find('.row-line').text()).toBe('Pet size2.0×')
      const input = w.find('input[type="range"]')
      expect([input.attributes('min'), input.attributes('max'), input.attributes('step')]).toEqual(['1', '5', '0.1'])
      expect(w.findAll('.hint').map((h) => h.text()), String(c.hint)).toEqual(c.hints)
      await input.setValue('3.5')
      expect(w.emitted('input')).toEqual([[3.5]])
    }
  })
})
