// Events: the native side delivers each one by calling window.__VELK_IPC__.dispatch(name, payload).
import type { EventCallback } from './commands'

const listeners = new Map<string, Set<EventCallback>>()

/** Hands one delivered event to the page's listeners; a throwing listener does not stop the others. */
export function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name)
  if (!set) return
  for (const cb of [...set]) {
    try {
      cb({ event: name, payload: payload ?? null })
    } catch (e) {
      console.error(`event listener for ${name} failed:`, e)
    }
  }
}

export function addListener(name: string, cb: EventCallback): () => void {
  let set = listeners.get(name)
  if (!set) listeners.set(name, (set = new Set()))
  // Wrap so that listening twice with the same function gives two independent registrations.
  const entry: EventCallback = (e) => cb(e)
  set.add(entry)
  return () => {
    set.delete(entry)
  }
}

/** Forgets every listener (unit tests). */
export function clearListeners(): void {
  listeners.clear()
}

export function installDispatch(): void {
  const g = globalThis as { __VELK_IPC__?: { dispatch: typeof dispatch } }
  g.__VELK_IPC__ = { dispatch }
}
