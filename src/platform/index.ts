// The page interface: commands, events, the own window, the settings store, the opener,
// launch at login and the app version. Nothing outside src/platform knows the transport.
import { addListener, installDispatch, type EventCallback } from './events'
import { transport, windowLabel } from './transport'

export type { EventCallback } from './events'
export { windowLabel } from './transport'

installDispatch()

export function invoke<T = unknown>(command: string, args?: unknown): Promise<T> {
  return transport().request(command, args ?? null) as Promise<T>
}

export type UnlistenFn = () => void

export async function listen<T = unknown>(name: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  return addListener(name, cb as EventCallback)
}

/** Reaches every window, this one included: the native side delivers it back to us. */
export async function emit(name: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event: name, payload: payload ?? null })
}

export interface LogicalSize {
  width: number
  height: number
}

/** Window operations on a window named by label. */
export class WindowHandle {
  constructor(readonly label: string) {}
  private op<T = null>(name: string, extra?: Record<string, unknown>): Promise<T> {
    return invoke<T>(`plugin:window|${name}`, { label: this.label, ...extra })
  }
  show(): Promise<void> {
    return this.op('show').then(() => undefined)
  }
  hide(): Promise<void> {
    return this.op('hide').then(() => undefined)
  }
  close(): Promise<void> {
    return this.op('close').then(() => undefined)
  }
  setFocus(): Promise<void> {
    return this.op('set_focus').then(() => undefined)
  }
  startDragging(): Promise<void> {
    return this.op('start_dragging').then(() => undefined)
  }
  setSize(size: LogicalSize): Promise<void> {
    return this.op('set_size', { width: size.width, height: size.height }).then(() => undefined)
  }
  setAlwaysOnTop(value: boolean): Promise<void> {
    return this.op('set_always_on_top', { value }).then(() => undefined)
  }
  setIgnoreCursorEvents(value: boolean): Promise<void> {
    return this.op('set_ignore_cursor_events', { value }).then(() => undefined)
  }
  isVisible(): Promise<boolean> {
    return this.op<boolean>('is_visible')
  }
  isFocused(): Promise<boolean> {
    return this.op<boolean>('is_focused')
  }
}

/** The page's own window; focus changes arrive for it alone. */
export class CurrentWindow extends WindowHandle {
  onFocusChanged(cb: (focused: boolean) => void): Promise<UnlistenFn> {
    return listen<boolean>('velk://focus', (e) => cb(e.payload === true))
  }
}

let current: CurrentWindow | undefined
export function getCurrentWindow(): CurrentWindow {
  current ??= new CurrentWindow(windowLabel())
  return current
}

/** Another window by its label; the code for it loads on first use. */
export async function getWindow(label: string): Promise<WindowHandle | null> {
  const { findWindow } = await import('./webviewWindow')
  return findWindow(label)
}

// The settings store.

export class Store {
  constructor(readonly path: string) {}
  private op<T = null>(name: string, extra?: Record<string, unknown>): Promise<T> {
    return invoke<T>(`plugin:store|${name}`, { path: this.path, ...extra })
  }
  /** The stored value, or undefined when the key is missing. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const answer = await this.op<[unknown, boolean]>('get', { key })
    return Array.isArray(answer) && answer[1] ? (answer[0] as T) : undefined
  }
  async set(key: string, value: unknown): Promise<void> {
    await this.op('set', { key, value })
  }
  has(key: string): Promise<boolean> {
    return this.op<boolean>('has', { key })
  }
  delete(key: string): Promise<boolean> {
    return this.op<boolean>('delete', { key })
  }
  keys(): Promise<string[]> {
    return this.op<string[]>('keys')
  }
  entries<T = unknown>(): Promise<[string, T][]> {
    return this.op<[string, T][]>('entries')
  }
  length(): Promise<number> {
    return this.op<number>('length')
  }
  async clear(): Promise<void> {
    await this.op('clear')
  }
  async reload(): Promise<void> {
    await this.op('reload')
  }
  async save(): Promise<void> {
    await this.op('save')
  }
}

/**
 * Opens a store file. The native side keeps one store per file for the whole process and a
 * page's handle never saves by itself, so opening needs no request.
 */
export async function loadStore(path: string): Promise<Store> {
  return new Store(path)
}

export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url })
}

export function isAutostartEnabled(): Promise<boolean> {
  return invoke<boolean>('plugin:autostart|is_enabled')
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}
