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

/** Lets queued promise continuations and microtasks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
