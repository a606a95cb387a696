import { expect, vi } from 'vitest'
import { clearListeners } from '../../src/platform/events'
import { FakeTransport } from '../../src/platform/fakeTransport'
import { setTransport } from '../../src/platform/transport'
import { forgetSettingsStore } from '../../src/composables/settingsStore'

/** A fresh fake native side behind the page interface. */
export function freshNative(): FakeTransport {
  clearListeners()
  forgetSettingsStore()
  const fake = new FakeTransport()
  setTransport(fake)
  return fake
}

/** A promise and the two ends that settle it, for answers a test hands over when it chooses. */
export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((onResolve, onReject) => ((resolve = onResolve), (reject = onReject)))
  return { promise, resolve, reject }
}

/** Lets queued promise continuations and microtasks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

/**
 * Settings that follow settings-changed until `stop`: a stored scale of 4 announced reaches them,
 * and once stopped a stored 5 announced does not.
 */
export async function followsSettingsChangedUntil(
  fake: FakeTransport,
  settings: { readonly scale: number },
  stop: () => void,
): Promise<void> {
  fake.store.scale = 4
  fake.deliver('settings-changed')
  await settle(30)
  expect(settings.scale).toBe(4)
  stop()
  fake.store.scale = 5
  fake.deliver('settings-changed')
  await settle(30)
  expect(settings.scale).toBe(4)
}

/** The page's visibility as the test sets it; each change is announced as the web view does. */
export function pageVisibility(): (state: DocumentVisibilityState) => void {
  let visibility: DocumentVisibilityState = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  return (state) => {
    visibility = state
    document.dispatchEvent(new Event('visibilitychange'))
  }
}

/** The media elements that play now: play adds one, pause takes it out. */
export function playingElements(): Set<HTMLMediaElement> {
  const playing = new Set<HTMLMediaElement>()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    playing.add(this)
    return Promise.resolve()
  })
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    playing.delete(this)
  })
  return playing
}
