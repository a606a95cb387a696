// While the page is hidden the front clip's element rests (a paused element neither demuxes nor
// decodes), and this timer stands in for it: it knows where the clip would be and calls its end at
// the moment the element would have reached it, so that the playlist and the behaviour engine go
// on as if it played. On show the element is set to that position and plays on from there.

/** The clock and timers it runs on; injectable, so that tests move them by hand. */
export interface PassTimers {
  now(): number
  setTimeout(cb: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export interface HiddenPass {
  /** Times the element's pass from this position (seconds) on. */
  follow(el: HTMLVideoElement, position: number): void
  /** The element is at its end and stays there (a clip that does not loop holds its last frame). */
  hold(el: HTMLVideoElement): void
  /** The element's duration changed: a pass that waited for it is timed now. */
  durationChanged(el: HTMLVideoElement): void
  /** Where the followed clip would be now (seconds) and whether it holds at its end; null for none. */
  where(): { position: number; held: boolean } | null
  /** Follows nothing any more. */
  stop(): void
}

/** `ended` runs when the followed clip reaches its end; it may follow the next pass at once. */
export function createHiddenPass(timers: PassTimers, ended: () => void): HiddenPass {
  let el: HTMLVideoElement | null = null
  let from = 0
  let since = 0
  let held = false
  let timer: unknown
  let armed = false

  function disarm(): void {
    if (armed) timers.clearTimeout(timer)
    armed = false
  }

  function arm(): void {
    disarm()
    const duration = el?.duration ?? NaN
    // Not known yet (a stream still being fed): durationChanged arms it later.
    if (held || !Number.isFinite(duration)) return
    armed = true
    timer = timers.setTimeout(
      () => {
        armed = false
        from = duration
        since = timers.now()
        held = true
        ended()
      },
      Math.max(0, (duration - from) * 1000),
    )
  }

  function position(): number {
    const run = held ? from : from + (timers.now() - since) / 1000
    const duration = el?.duration ?? NaN
    return Number.isFinite(duration) ? Math.min(run, duration) : run
  }

  return {
    follow(target, at) {
      el = target
      from = at
      since = timers.now()
      held = false
      arm()
    },
    hold(target) {
      disarm()
      el = target
      from = target.currentTime
      since = timers.now()
      held = true
    },
    durationChanged(target) {
      if (target !== el || held) return
      from = position()
      since = timers.now()
      arm()
    },
    where() {
      return el ? { position: position(), held } : null
    },
    stop() {
      disarm()
      el = null
    },
  }
}
