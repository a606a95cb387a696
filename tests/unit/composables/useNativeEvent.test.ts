import { describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { useEventScope, useNativeEvent } from '../../../src/composables/useNativeEvent'
import { freshNative } from '../support'

describe('native events while a scope lives', () => {
  it('hears each event in the order of the calls until the scope ends', async () => {
    const fake = freshNative()
    const heard: string[] = []
    const scope = effectScope()
    const listening = scope.run(() => [
      useNativeEvent('pet-current-changed', (p) => heard.push(`first ${p?.petId}`)),
      useNativeEvent('pet-current-changed', (p) => heard.push(`second ${p?.petId}`)),
    ])!
    expect(await Promise.all(listening)).toEqual([true, true])
    fake.deliver('pet-current-changed', { petId: 3 })
    scope.stop()
    fake.deliver('pet-current-changed', { petId: 4 })
    expect(heard).toEqual(['first 3', 'second 3'])
  })

  it('hears nothing once its scope has ended, also before listening was answered', async () => {
    const fake = freshNative()
    const heard: unknown[] = []
    const scope = effectScope()
    const listening = scope.run(() => useNativeEvent('pet-login-invalid', (text) => heard.push(text)))!
    scope.stop()
    fake.deliver('pet-login-invalid', 'early')
    expect(await listening).toBe(false)
    fake.deliver('pet-login-invalid', 'late')
    expect(heard).toEqual([])
  })

  it('listens later in a scope of its own that ends with the calling one', async () => {
    const fake = freshNative()
    const heard: unknown[] = []
    const page = effectScope()
    const events = page.run(() => useEventScope())!
    expect(await events.useNativeEvent('pet-logged-out', () => heard.push('out'))).toBe(true)
    fake.deliver('pet-logged-out')
    page.stop()
    expect(events.active).toBe(false)
    fake.deliver('pet-logged-out')
    expect(await events.useNativeEvent('pet-show-login', () => heard.push('show'))).toBe(false)
    fake.deliver('pet-show-login')
    expect(heard).toEqual(['out'])
  })
})
