import { describe, expect, it } from 'vitest'
import { FRAME_CALLBACK_GRACE_MS, createFrameClock, type DrawOutcome, type FrameHost } from '../../../src/stage/frameClock'

/** Animation frames, timers and visibility run by hand. */
function manualHost(hasFrameCallback: boolean) {
  const frames = new Map<number, () => void>()
  const timers = new Map<number, { cb: () => void; at: number }>()
  const visibility = new Set<() => void>()
  let nextId = 1
  let now = 0
  let hidden = false
  const host: FrameHost = {
    requestAnimationFrame(cb) {
      frames.set(nextId, cb)
      return nextId++
    },
    cancelAnimationFrame: (id) => void frames.delete(id),
    setTimeout(cb, ms) {
      timers.set(nextId, { cb, at: now + ms })
      return nextId++
    },
    clearTimeout: (handle) => void timers.delete(handle as number),
    isHidden: () => hidden,
    onVisibilityChange(cb) {
      visibility.add(cb)
      return () => visibility.delete(cb)
    },
    hasFrameCallback,
  }
  return {
    host,
    /** Runs one animation frame; answers whether one had been asked for. */
    frame(): boolean {
      const due = [...frames.values()]
      frames.clear()
      for (const cb of due) cb()
      return due.length > 0
    },
    framesAsked: () => frames.size,
    advance(ms: number) {
      now += ms
      for (const [id, t] of [...timers]) {
        if (t.at > now) continue
        timers.delete(id)
        t.cb()
      }
    },
    timersArmed: () => timers.size,
    setHidden(value: boolean) {
      hidden = value
      for (const cb of [...visibility]) cb()
    },
    visibilityListeners: () => visibility.size,
  }
}

/** A video element that presents frames when the test says so. */
function fakeVideo() {
  const callbacks = new Map<number, () => void>()
  let nextId = 1
  const el = {
    paused: false,
    ended: false,
    currentTime: 0,
    decoded: 0,
    getVideoPlaybackQuality: () => ({ totalVideoFrames: el.decoded }),
    requestVideoFrameCallback(cb: () => void) {
      callbacks.set(nextId, cb)
      return nextId++
    },
    cancelVideoFrameCallback: (id: number) => void callbacks.delete(id),
    /** The element shows its next frame. */
    present() {
      el.decoded += 1
      el.currentTime += 0.04
      const due = [...callbacks.values()]
      callbacks.clear()
      for (const cb of due) cb()
    },
    waiting: () => callbacks.size,
  }
  return el
}

type FakeVideo = ReturnType<typeof fakeVideo>

function rig(options: { hasFrameCallback: boolean; outcomes?: DrawOutcome[] }) {
  const m = manualHost(options.hasFrameCallback)
  const a = fakeVideo()
  const b = fakeVideo()
  let front: FakeVideo = a
  const outcomes = [...(options.outcomes ?? [])]
  const drawn: FakeVideo[] = []
  let showing = true
  const clock = createFrameClock({
    front: () => front as unknown as HTMLVideoElement,
    showing: () => showing,
    draw: () => {
      drawn.push(front)
      return outcomes.shift() ?? 'drawn'
    },
    host: m.host,
  })
  return {
    ...m,
    clock,
    a,
    b,
    drawn,
    setFront: (el: FakeVideo) => (front = el),
    setShowing: (v: boolean) => (showing = v),
    asEl: (el: FakeVideo) => el as unknown as HTMLVideoElement,
  }
}

describe('frame clock with frame callbacks', () => {
  it('draws once per new video frame and once per requested redraw', () => {
    const r = rig({ hasFrameCallback: true })
    r.clock.requestDraw()
    r.clock.requestDraw()
    expect(r.framesAsked()).toBe(1)
    r.frame()
    expect(r.drawn).toEqual([r.a])
    r.clock.watchFrames(r.asEl(r.a))
    r.clock.watchFrames(r.asEl(r.a))
    expect(r.a.waiting()).toBe(1)
    r.a.present()
    r.a.present()
    expect(r.drawn).toEqual([r.a, r.a, r.a])
    // Animation frames alone draw nothing while the video brings no frame.
    expect(r.frame()).toBe(false)
    expect(r.drawn).toHaveLength(3)
  })

  it('no longer draws an element that stopped being the front one', () => {
    const r = rig({ hasFrameCallback: true })
    r.clock.watchFrames(r.asEl(r.a))
    r.setFront(r.b)
    r.clock.watchFrames(r.asEl(r.b))
    r.a.present()
    expect(r.drawn).toEqual([])
    expect(r.a.waiting()).toBe(0)
    r.b.present()
    expect(r.drawn).toEqual([r.b])
  })

  it('moves to animation frames when a playing clip brings no callback within the grace period', () => {
    const cases: { name: string; play: (r: ReturnType<typeof rig>) => void; moves: boolean }[] = [
      { name: 'playing, no callback', play: (r) => (r.a.currentTime = 1), moves: true },
      { name: 'paused', play: (r) => ((r.a.currentTime = 1), (r.a.paused = true)), moves: false },
      { name: 'time stood still', play: () => {}, moves: false },
      { name: 'a callback came', play: (r) => r.a.present(), moves: false },
    ]
    for (const c of cases) {
      const r = rig({ hasFrameCallback: true })
      r.clock.playing(r.asEl(r.a))
      c.play(r)
      r.advance(FRAME_CALLBACK_GRACE_MS - 1)
      expect(r.clock.onAnimationFrames, c.name).toBe(false)
      r.advance(1)
      expect(r.clock.onAnimationFrames, c.name).toBe(c.moves)
      if (!c.moves) continue
      expect(r.a.waiting(), c.name).toBe(0)
      r.drawn.length = 0
      r.frame()
      expect(r.drawn, c.name).toEqual([r.a])
    }
  })

  it('a playing element other than the front one starts nothing', () => {
    const r = rig({ hasFrameCallback: true })
    r.clock.playing(r.asEl(r.b))
    expect([r.b.waiting(), r.timersArmed(), r.framesAsked()]).toEqual([0, 0, 0])
    // A seek's frame arrives through the callbacks: no extra draw.
    r.clock.seeked()
    expect(r.framesAsked()).toBe(0)
  })
})

describe('frame clock on animation frames', () => {
  it('draws each new frame once and asks for no frames while paused', () => {
    const r = rig({ hasFrameCallback: false })
    expect(r.clock.onAnimationFrames).toBe(true)
    r.clock.playing(r.asEl(r.a))
    r.frame()
    expect(r.drawn).toEqual([r.a])
    r.frame()
    r.frame()
    expect(r.drawn).toHaveLength(1)
    r.a.decoded += 1
    r.frame()
    expect(r.drawn).toHaveLength(2)
    r.a.paused = true
    r.frame()
    expect(r.framesAsked()).toBe(0)
    r.a.paused = false
    r.clock.playing(r.asEl(r.a))
    expect(r.framesAsked()).toBe(1)
  })

  it('draws a new front element and a seek at once, tries a missing frame again', () => {
    const r = rig({ hasFrameCallback: false, outcomes: ['drawn', 'not-ready'] })
    r.clock.playing(r.asEl(r.a))
    r.frame()
    r.setFront(r.b)
    r.frame()
    r.frame()
    expect(r.drawn).toEqual([r.a, r.b, r.b])
    r.clock.seeked()
    r.frame()
    expect(r.drawn).toHaveLength(4)
  })

  it('keeps a requested redraw until the frame is there', () => {
    const r = rig({ hasFrameCallback: false, outcomes: ['drawn', 'not-ready'] })
    r.clock.playing(r.asEl(r.a))
    r.frame()
    r.clock.requestDraw()
    r.frame()
    r.frame()
    r.frame()
    expect(r.drawn).toEqual([r.a, r.a, r.a])
  })

  it('stops asking for frames when nothing is on show', () => {
    const r = rig({ hasFrameCallback: false })
    r.setShowing(false)
    r.clock.playing(r.asEl(r.a))
    r.frame()
    expect(r.framesAsked()).toBe(0)
  })
})

describe('frame clock and the page', () => {
  it('draws nothing while hidden and draws again when shown', () => {
    const r = rig({ hasFrameCallback: true })
    r.clock.watchFrames(r.asEl(r.a))
    r.clock.requestDraw()
    r.setHidden(true)
    expect([r.framesAsked(), r.a.waiting(), r.timersArmed()]).toEqual([0, 0, 0])
    r.clock.requestDraw()
    r.clock.watchFrames(r.asEl(r.a))
    expect([r.framesAsked(), r.a.waiting()]).toEqual([0, 0])
    r.setHidden(false)
    expect([r.framesAsked(), r.a.waiting()]).toEqual([1, 1])
    r.frame()
    expect(r.drawn).toEqual([r.a])
  })

  it('stop ends every frame request and stops following the page', () => {
    const r = rig({ hasFrameCallback: true })
    r.clock.watchFrames(r.asEl(r.a))
    r.clock.requestDraw()
    r.clock.stop()
    expect([r.framesAsked(), r.a.waiting(), r.timersArmed(), r.visibilityListeners()]).toEqual([0, 0, 0, 0])
    r.clock.requestDraw()
    r.clock.playing(r.asEl(r.a))
    expect([r.framesAsked(), r.a.waiting()]).toEqual([0, 0])
  })
})
