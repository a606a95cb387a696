// The page interface: commands, events, the own window, the settings store, the opener,
// launch at login and the app version. Nothing outside src/platform knows the transport.
import type { CommandName, CommandReply, EmitArgs, EventCallback, EventName, EventPayload, InvokeArgs } from './commands'
import { addListener, installDispatch } from './events'
import { transport, windowLabel } from './transport'

export type * from './commands'
export { windowLabel } from './transport'
export { startupStamp } from './startupStamps'
export { CommandError, failureText } from './failure'

installDispatch()

/** One request to the native side, named and shaped as `PageCommands` says. */
export function invoke<N extends CommandName>(command: N, ...args: InvokeArgs<N>): Promise<CommandReply<N>> {
  return transport().request(command, args[0] ?? null) as Promise<CommandReply<N>>
}

export type UnlistenFn = () => void

/** Hears one event, its payload typed as `PageEvents` says. */
export async function listen<N extends EventName>(name: N, cb: EventCallback<EventPayload<N>>): Promise<UnlistenFn> {
  // The one place where a delivered payload takes its type.
  return addListener(name, cb as EventCallback)
}

/** Reaches every window, this one included: the native side delivers it back to us. */
export async function emit<N extends EventName>(name: N, ...payload: EmitArgs<N>): Promise<void> {
  await invoke('plugin:event|emit', { event: name, payload: payload[0] ?? null })
}

export interface LogicalSize {
  width: number
  height: number
}

/** Window operations on a window named by label. */
export class WindowHandle {
  constructor(readonly label: string) {}
  private get self(): { label: string } {
    return { label: this.label }
  }
  async show(): Promise<void> {
    await invoke('plugin:window|show', this.self)
  }
  async hide(): Promise<void> {
    await invoke('plugin:window|hide', this.self)
  }
  async close(): Promise<void> {
    await invoke('plugin:window|close', this.self)
  }
  async setFocus(): Promise<void> {
    await invoke('plugin:window|set_focus', this.self)
  }
  async startDragging(): Promise<void> {
    await invoke('plugin:window|start_dragging', this.self)
  }
  async setSize(size: LogicalSize): Promise<void> {
    await invoke('plugin:window|set_size', { ...this.self, width: size.width, height: size.height })
  }
  async setAlwaysOnTop(value: boolean): Promise<void> {
    await invoke('plugin:window|set_always_on_top', { ...this.self, value })
  }
  async setIgnoreCursorEvents(value: boolean): Promise<void> {
    await invoke('plugin:window|set_ignore_cursor_events', { ...this.self, value })
  }
  isVisible(): Promise<boolean> {
    return invoke('plugin:window|is_visible', this.self)
  }
  isFocused(): Promise<boolean> {
    return invoke('plugin:window|is_focused', this.self)
  }
}

/** The page's own window; its focus changes arrive as the event velk://focus, to it alone. */
export class CurrentWindow extends WindowHandle {}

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
  private key(key: string): { path: string; key: string } {
    return { path: this.path, key }
  }
  /** The stored value, or undefined when the key is missing. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const answer = await invoke('plugin:store|get', this.key(key))
    return Array.isArray(answer) && answer[1] ? (answer[0] as T) : undefined
  }
  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { ...this.key(key), value })
  }
  has(key: string): Promise<boolean> {
    return invoke('plugin:store|has', this.key(key))
  }
  delete(key: string): Promise<boolean> {
    return invoke('plugin:store|delete', this.key(key))
  }
  keys(): Promise<string[]> {
    return invoke('plugin:store|keys', { path: this.path })
  }
  async entries<T = unknown>(): Promise<[string, T][]> {
    return (await invoke('plugin:store|entries', { path: this.path })) as [string, T][]
  }
  length(): Promise<number> {
    return invoke('plugin:store|length', { path: this.path })
  }
  async clear(): Promise<void> {
    await invoke('plugin:store|clear', { path: this.path })
  }
  async reload(): Promise<void> {
    await invoke('plugin:store|reload', { path: this.path })
  }
  async save(): Promise<void> {
    await invoke('plugin:store|save', { path: this.path })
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
  return invoke('plugin:autostart|is_enabled')
}

export function getVersion(): Promise<string> {
  return invoke('plugin:app|version')
}
