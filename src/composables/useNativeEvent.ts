// Listening to the native side's events for as long as a page or composable lives.
import { effectScope, getCurrentScope, onScopeDispose } from 'vue'
import { listen, type EventName, type EventPayload } from '../platform'

export type EventHandler<N extends EventName> = (payload: EventPayload<N>) => void

/**
 * Hears `name` until the calling effect scope ends (for good outside one). The listener is in
 * place when this returns, so calls made one after another listen in that order. The promise
 * answers whether it is still listening once `listen` has answered: false when the scope ended
 * first.
 */
export function useNativeEvent<N extends EventName>(name: N, handler: EventHandler<N>): Promise<boolean> {
  let ended = false
  let off: (() => void) | undefined
  if (getCurrentScope())
    onScopeDispose(() => {
      ended = true
      off?.()
    })
  return listen(name, (e) => {
    if (!ended) handler(e.payload)
  }).then((unlisten) => {
    if (ended) unlisten()
    else off = unlisten
    return !ended
  })
}

/** A scope to listen in after an await, which has lost the calling scope. */
export interface EventScope {
  /** False once the scope has ended. */
  readonly active: boolean
  /** `useNativeEvent` in this scope; once it has ended, answers false without listening. */
  useNativeEvent<N extends EventName>(name: N, handler: EventHandler<N>): Promise<boolean>
  stop(): void
}

/** A scope of its own for later listeners, ended with the calling scope or by `stop`. */
export function useEventScope(): EventScope {
  const scope = effectScope()
  return {
    get active() {
      return scope.active
    },
    useNativeEvent(name, handler) {
      return scope.active ? scope.run(() => useNativeEvent(name, handler))! : Promise.resolve(false)
    },
    stop: () => scope.stop(),
  }
}
