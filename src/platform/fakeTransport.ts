// An in-memory native side for tests: commands answered by handlers, the settings store held in
// a plain object, window operations recorded, emitted events delivered back to this page.
import type { CommandArgs, CommandHandler, CommandName, EventName } from './commands'
import { dispatch } from './events'
import { CommandError } from './failure'
import type { Transport } from './transport'

type AnyHandler = (args: any) => unknown

export interface RecordedCall {
  name: string
  args: any
}

export class FakeTransport implements Transport {
  readonly calls: RecordedCall[] = []
  readonly handlers = new Map<CommandName, AnyHandler>()
  /** The one store file, as the native side holds it in memory. */
  store: Record<string, unknown> = {}
  /** What the last save wrote, or undefined before the first save. */
  saved: Record<string, unknown> | undefined
  /** Names that fail with this text. */
  readonly failures = new Map<CommandName, string>()

  on<N extends CommandName>(name: N, handler: CommandHandler<N>): this {
    this.handlers.set(name, handler as AnyHandler)
    return this
  }

  fail(name: CommandName, text: string): this {
    this.failures.set(name, text)
    return this
  }

  callsOf<N extends CommandName>(name: N): CommandArgs<N>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args)
  }

  /**
   * The native side (or another window) emits an event to this page. Tests hand the page odd
   * payloads on purpose, so only the name is typed.
   */
  deliver(name: EventName, payload?: unknown): void {
    dispatch(name, payload ?? null)
  }

  async request(name: string, args: unknown): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) })
    const failure = this.failures.get(name as CommandName)
    if (failure !== undefined) throw new CommandError(failure)
    const handler = this.handlers.get(name as CommandName)
    if (handler) return await handler(args)
    const a = (args ?? {}) as Record<string, any>
    if (name.startsWith('plugin:store|')) return this.storeOp(name.slice('plugin:store|'.length), a)
    if (name === 'plugin:event|emit') {
      // Delivered later, as the native side queues it to every web view.
      queueMicrotask(() => dispatch(a.event, a.payload))
      return null
    }
    if (name.startsWith('plugin:window|')) return name.endsWith('is_visible') ? true : null
    throw new CommandError(`Command ${name} not found`)
  }

  private storeOp(op: string, a: Record<string, any>): unknown {
    const key = a.key as string
    switch (op) {
      case 'get':
        return key in this.store ? [structuredClone(this.store[key]), true] : [null, false]
      case 'set':
        this.store[key] = structuredClone(a.value)
        return null
      case 'has':
        return key in this.store
      case 'delete': {
        const had = key in this.store
        delete this.store[key]
        return had
      }
      case 'save':
        this.saved = structuredClone(this.store)
        return null
      case 'keys':
        return Object.keys(this.store)
      case 'length':
        return Object.keys(this.store).length
      case 'reload':
        return null
      default:
        throw new CommandError(`store op ${op} not supported here`)
    }
  }
}
