// The one place that knows how a page reaches the native side.
import { CommandError, failureText } from './failure'

/** Carries one named request to the native side and answers its reply. */
export interface Transport {
  /** JSON reply, `ArrayBuffer` for a bytes reply; rejects with a `CommandError` carrying the native side's error text. */
  request(name: string, args: unknown): Promise<unknown>
}

const IPC_BASE = 'velk://localhost/ipc/'

/** The desktop backend's transport: a POST per request on the page's own origin. */
export const fetchTransport: Transport = {
  async request(name, args) {
    const init: RequestInit = { method: 'POST' }
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      init.headers = { 'Content-Type': 'application/octet-stream' }
      init.body = args as BodyInit
    } else if (args !== undefined) {
      init.headers = { 'Content-Type': 'application/json' }
      init.body = JSON.stringify(args)
    }
    let response: Response
    try {
      response = await fetch(IPC_BASE + encodeURIComponent(name), init)
    } catch (e) {
      throw new CommandError(failureText(e))
    }
    return decodeReply(response.status, response.headers.get('Content-Type') ?? '', await response.arrayBuffer())
  },
}

/** Turns one answer of the native side into the reply, or throws its error text as a `CommandError`. */
export function decodeReply(status: number, contentType: string, body: ArrayBuffer): unknown {
  const type = contentType.split(';')[0]!.trim().toLowerCase()
  if (status < 200 || status > 299) throw new CommandError(new TextDecoder().decode(body))
  if (type === 'application/octet-stream') return body
  const text = new TextDecoder().decode(body)
  if (type === 'application/json') {
    try {
      return text === '' ? null : JSON.parse(text)
    } catch {
      throw new CommandError(`bad JSON reply: ${text.slice(0, 80)}`)
    }
  }
  throw new CommandError(`unexpected reply type: ${contentType || '(none)'}`)
}

interface VelkGlobals {
  __VELK_WINDOW_LABEL__?: string
  /** Put there before the page's scripts run by the browser test rig; never by the program. */
  __VELK_TRANSPORT__?: Transport
}

let active: Transport | undefined

export function transport(): Transport {
  active ??= (globalThis as VelkGlobals).__VELK_TRANSPORT__ ?? fetchTransport
  return active
}

/** Swaps the transport (unit tests). */
export function setTransport(next: Transport | undefined): void {
  active = next
}

/** The own window's label, injected before the page's scripts run. */
export function windowLabel(): string {
  return (globalThis as VelkGlobals).__VELK_WINDOW_LABEL__ ?? 'pet'
}
