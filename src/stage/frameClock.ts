// When the stage draws: once per new video frame, and otherwise only when something changed.
//
// Drawing happens only when there is something new to show: a new video frame (through
// requestVideoFrameCallback where the web view has it, else by watching the playing element on
// animation frames), a swap, a resize or a change of the key's inputs; nothing while hidden.
// WebKitGTK without accelerated compositing has requestVideoFrameCallback but never calls it
// back; a playing clip that brings no callback for a while moves the stage to animation frames.

/** What one draw came to: a frame on the canvas, nothing to do, or a frame not there yet. */
export type DrawOutcome = 'drawn' | 'skipped' | 'not-ready'

/** The web view's scheduling, injectable so that tests run it by hand. */
export interface FrameHost {
  requestAnimationFrame(cb: () => void): number
  cancelAnimationFrame(id: number): void
  setTimeout(cb: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  isHidden(): boolean
  /** Calls back on every change of the page's visibility; answers the way to stop. */
  onVisibilityChange(cb: () => void): () => void
  /** The web view offers requestVideoFrameCallback. */
  hasFrameCallback: boolean
}

export function browserFrameHost(): FrameHost {
  return {
    requestAnimationFrame: (cb) => requestAnimationFrame(cb),
    cancelAnimationFrame: (id) => cancelAnimationFrame(id),
    setTimeout: (cb, ms) => setTimeout(cb, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    isHidden: () => document.visibilityState === 'hidden',
    onVisibilityChange(cb) {
      document.addEventListener('visibilitychange', cb)
      return () => document.removeEventListener('visibilitychange', cb)
    },
    hasFrameCallback: typeof HTMLVideoElement !== 'undefined' && 'requestVideoFrameCallback' in HTMLVideoElement.prototype,
  }
}

export interface FrameClockOptions {
  /** The element on show. */
  front(): HTMLVideoElement
  /** A clip is on show. */
  showing(): boolean
  draw(): DrawOutcome
  host?: FrameHost
}

export interface FrameClock {
  /** Draw at the next animation frame: something other than the video changed. */
  requestDraw(): void
  /** Follow this element's new frames (it just became the front one). */
  watchFrames(el: HTMLVideoElement): void
  /** The element started playing. */
  playing(el: HTMLVideoElement): void
  /** The front element finished a seek. */
  seeked(): void
  /** Animation frames are the clock now (no frame callbacks, or they never came). */
  readonly onAnimationFrames: boolean
  stop(): void
}

/** How long a playing clip may go without a frame callback before animation frames take over. */
export const FRAME_CALLBACK_GRACE_MS = 600

/**
 * Without frame callbacks: a number that changes when the element has a new frame. The media
 * clock moves on every animation frame, so the decoded-frame count tells better where there is one.
 */
function frameKey(el: HTMLVideoElement): number {
  return el.getVideoPlaybackQuality?.().totalVideoFrames ?? el.currentTime
}

export function createFrameClock(options: FrameClockOptions): FrameClock {
  const host = options.host ?? browserFrameHost()
  let hasFrameCallback = host.hasFrameCallback
  let sawFrameCallback = false
  let frameCallbackCheck: unknown
  let checkArmed = false
  let rafId = 0
  let dirty = false
  let stopped = false
  let lastDrawnFrame = -1
  let lastDrawnEl: HTMLVideoElement | null = null
  const frameCallbacks = new Map<HTMLVideoElement, number>()

  function draw(): void {
    const el = options.front()
    const outcome = options.draw()
    if (outcome === 'not-ready') return
    dirty = false
    if (outcome === 'drawn') {
      lastDrawnEl = el
      if (!hasFrameCallback) lastDrawnFrame = frameKey(el)
    }
  }

  function requestDraw(): void {
    dirty = true
    ensureAnimationFrame()
  }

  function ensureAnimationFrame(): void {
    if (rafId || stopped || host.isHidden()) return
    rafId = host.requestAnimationFrame(onAnimationFrame)
  }

  function onAnimationFrame(): void {
    rafId = 0
    const el = options.front()
    const newFrame = !hasFrameCallback && (el !== lastDrawnEl || frameKey(el) !== lastDrawnFrame)
    if (dirty || newFrame) draw()
    if (!hasFrameCallback && options.showing() && !el.paused && !el.ended) ensureAnimationFrame()
  }

  function watchFrames(el: HTMLVideoElement): void {
    if (!hasFrameCallback || stopped || host.isHidden() || frameCallbacks.has(el)) return
    armFrameCallbackCheck(el)
    const id = el.requestVideoFrameCallback(() => {
      sawFrameCallback = true
      frameCallbacks.delete(el)
      if (el !== options.front() || stopped) return
      draw()
      watchFrames(el)
    })
    frameCallbacks.set(el, id)
  }

  function armFrameCallbackCheck(el: HTMLVideoElement): void {
    if (sawFrameCallback || checkArmed) return
    const since = el.currentTime
    checkArmed = true
    frameCallbackCheck = host.setTimeout(() => {
      checkArmed = false
      if (sawFrameCallback || stopped || host.isHidden()) return
      // Only a clip that played through the grace period without a callback tells; the next
      // 'playing' arms the check again.
      if (el !== options.front() || el.paused || el.currentTime === since) return
      hasFrameCallback = false
      stopFrames()
      requestDraw()
    }, FRAME_CALLBACK_GRACE_MS)
  }

  function stopFrames(): void {
    if (checkArmed) host.clearTimeout(frameCallbackCheck)
    checkArmed = false
    if (rafId) host.cancelAnimationFrame(rafId)
    rafId = 0
    for (const [el, id] of frameCallbacks) el.cancelVideoFrameCallback(id)
    frameCallbacks.clear()
  }

  const stopWatchingVisibility = host.onVisibilityChange(() => {
    if (host.isHidden()) {
      stopFrames()
    } else {
      requestDraw()
      watchFrames(options.front())
    }
  })

  return {
    requestDraw,
    watchFrames,
    playing(el) {
      if (el !== options.front()) return
      if (hasFrameCallback) watchFrames(el)
      else ensureAnimationFrame()
    },
    seeked() {
      // With frame callbacks the seek's frame arrives through them; drawing here would draw it twice.
      if (!hasFrameCallback) requestDraw()
    },
    get onAnimationFrames() {
      return !hasFrameCallback
    },
    stop() {
      stopped = true
      stopFrames()
      stopWatchingVisibility()
    },
  }
}
