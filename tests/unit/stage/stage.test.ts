import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import PetVideoCanvasRenderer from '../../../src/stage/PetVideoCanvasRenderer.vue'
import { fakeGl } from './fakeGl'
import { deferred, freshNative, pageVisibility, playingElements, settle } from '../support'

let made: string[]
let revoked: string[]

beforeEach(() => {
  made = []
  revoked = []
  let n = 0
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
    const u = `blob:clip-${++n}`
    made.push(u)
    return u
  })
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void revoked.push(u))
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve())
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
})
// Every stage follows the page's visibility: none may outlive its test.
let stages: VueWrapper[] = []
afterEach(() => {
  stages.splice(0).forEach((w) => w.unmount())
  vi.restoreAllMocks()
})

function mountStage(fake: ReturnType<typeof freshNative>) {
  const wrapper = mount(PetVideoCanvasRenderer, { props: { currentVideoUrl: '', nextVideoUrl: '' } })
  stages.push(wrapper)
  const [elA, elB] = wrapper.findAll('video').map((v) => v.element as HTMLVideoElement)
  return { wrapper, elA: elA!, elB: elB!, fake }
}

const bytes = (n: number) => new Uint8Array([n]).buffer

describe('pet stage', () => {
  it('loads the first clip into the back element and shows it when it can play', async () => {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const { wrapper, elA, elB } = mountStage(fake)
    expect(wrapper.emitted('error')?.[0]).toEqual(['WebGL not available'])
    expect(wrapper.find('.pet-placeholder').text()).toBe('Loading...')
    await wrapper.setProps({ nextVideoUrl: 'https://cdn/a.mp4' })
    await settle()
    expect(fake.callsOf('fetch_pet_video')).toEqual([{ url: 'https://cdn/a.mp4' }])
    expect(elB.getAttribute('src')).toBe('blob:clip-1')
    expect(elA.getAttribute('src')).toBeNull()
    // happy-dom fires canplay as soon as a source is set; only the pending element's counts, once.
    elA.dispatchEvent(new Event('canplay'))
    elB.dispatchEvent(new Event('canplay'))
    await nextTick()
    expect(wrapper.emitted('ready')).toEqual([['https://cdn/a.mp4']])
    expect(wrapper.find('.pet-placeholder').exists()).toBe(false)
  })

  it('drops the bytes of an older load and shows the later clip', async () => {
    const fake = freshNative()
    const answers: Record<string, ReturnType<typeof deferred<ArrayBuffer>>> = { a: deferred(), b: deferred() }
    fake.on('fetch_pet_video', (args: { url: string }) => answers[args.url]!.promise)
    const { wrapper, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await wrapper.setProps({ nextVideoUrl: 'b' })
    answers.b!.resolve(bytes(2))
    await settle()
    answers.a!.resolve(bytes(1))
    await settle()
    expect(made).toEqual(['blob:clip-1'])
    elB.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toEqual([['b']])
  })

  it('takes no canplay of an earlier clip for the clip that is loading into the same element', async () => {
    // A real element tells canplay later, not while its source is being set as happy-dom does.
    vi.spyOn(HTMLMediaElement.prototype, 'src', 'set').mockImplementation(function (this: HTMLMediaElement, v: string) {
      this.setAttribute('src', v)
    })
    const fake = freshNative()
    const later = deferred<ArrayBuffer>()
    fake.on('fetch_pet_video', (args) => (args.url === 'b' ? later.promise : bytes(1)))
    const { wrapper, elA, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await settle()
    expect(elB.getAttribute('src')).toBe('blob:clip-1')
    // b goes to the same back element before a could play; a's canplay then arrives.
    await wrapper.setProps({ nextVideoUrl: 'b' })
    elB.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toBeUndefined()
    expect(wrapper.find('.pet-placeholder').exists()).toBe(true)
    later.resolve(bytes(2))
    await settle()
    expect([elA.getAttribute('src'), elB.getAttribute('src')]).toEqual([null, 'blob:clip-2'])
    elB.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toEqual([['b']])
  })

  it('swaps front and back, releases an element’s old clip, and resets to empty', async () => {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const { wrapper, elA, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await settle()
    await wrapper.setProps({ currentVideoUrl: 'a', nextVideoUrl: 'b' })
    await settle()
    expect(elA.getAttribute('src')).toBe('blob:clip-2')
    await wrapper.setProps({ currentVideoUrl: 'b', nextVideoUrl: 'c' })
    await settle()
    expect(elB.getAttribute('src')).toBe('blob:clip-3')
    expect(revoked).toEqual(['blob:clip-1', 'blob:clip-2'])
    expect(wrapper.emitted('ready')).toEqual([['a'], ['b'], ['c']])
    await wrapper.setProps({ currentVideoUrl: 'c', nextVideoUrl: '' })
    // A next URL equal to the shown one loads nothing.
    await wrapper.setProps({ nextVideoUrl: 'c' })
    await settle()
    expect(fake.callsOf('fetch_pet_video')).toHaveLength(3)
    await wrapper.setProps({ currentVideoUrl: '', nextVideoUrl: '' })
    expect(revoked.sort()).toEqual(['blob:clip-1', 'blob:clip-2', 'blob:clip-3'])
    expect([elA.getAttribute('src'), elB.getAttribute('src')]).toEqual([null, null])
    expect(wrapper.find('.pet-placeholder').exists()).toBe(true)
    elA.dispatchEvent(new Event('error'))
    expect(wrapper.emitted('error')).toEqual([['WebGL not available']])
  })

  it('empties the former front as soon as the next clip shows, so that one clip is held', async () => {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const { wrapper, elA, elB } = mountStage(fake)
    const load = vi.mocked(HTMLMediaElement.prototype.load)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await settle()
    expect(wrapper.emitted('ready')).toEqual([['a']])
    load.mockClear()
    await wrapper.setProps({ currentVideoUrl: 'a', nextVideoUrl: 'b' })
    await settle()
    expect(wrapper.emitted('ready')).toEqual([['a'], ['b']])
    // The element that showed a: no source, its object URL revoked, loaded empty (which ends its
    // media pipeline); b plays on the other.
    expect([elA.getAttribute('src'), elB.getAttribute('src')]).toEqual(['blob:clip-2', null])
    expect(revoked).toEqual(['blob:clip-1'])
    expect(load.mock.contexts).toContain(elB)
    elB.dispatchEvent(new Event('error'))
    elB.dispatchEvent(new Event('ended'))
    expect(wrapper.emitted('error')).toEqual([['WebGL not available']])
    expect(wrapper.emitted('ended')).toBeUndefined()
  })

  it('reports the end of the front clip only, after restarting a looping one', async () => {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const { wrapper, elA, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a', loopCurrent: false })
    await settle()
    const play = vi.mocked(HTMLMediaElement.prototype.play)
    play.mockClear()
    elB.dispatchEvent(new Event('ended'))
    expect(play).not.toHaveBeenCalled()
    await wrapper.setProps({ loopCurrent: true })
    elB.currentTime = 1
    elB.dispatchEvent(new Event('ended'))
    expect(play).toHaveBeenCalledTimes(1)
    expect(elB.currentTime).toBe(0)
    elA.dispatchEvent(new Event('ended'))
    expect(wrapper.emitted('ended')).toEqual([['a'], ['a']])
  })

  it('loads a current clip into the front while nothing shows, and plays it again on request', async () => {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const { wrapper, elA, elB } = mountStage(fake)
    await wrapper.setProps({ currentVideoUrl: 'a' })
    await settle()
    expect(elA.getAttribute('src')).toBe('blob:clip-1')
    expect(elB.getAttribute('src')).toBeNull()
    elA.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toEqual([['a']])
    const play = vi.mocked(HTMLMediaElement.prototype.play)
    play.mockClear()
    elA.currentTime = 2
    await wrapper.setProps({ restartToken: 1 })
    expect(elA.currentTime).toBe(0)
    expect(play).toHaveBeenCalledTimes(1)
    expect(fake.callsOf('fetch_pet_video')).toHaveLength(1)
  })

  it('keeps the clip on show when the next one is called off while it loads', async () => {
    const fake = freshNative()
    const later = deferred<ArrayBuffer>()
    fake.on('fetch_pet_video', (args: { url: string }) => (args.url === 'b' ? later.promise : bytes(1)))
    const { wrapper, elA, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await settle()
    elB.dispatchEvent(new Event('canplay'))
    await wrapper.setProps({ currentVideoUrl: 'a', nextVideoUrl: 'b' })
    await wrapper.setProps({ nextVideoUrl: '' })
    later.resolve(bytes(2))
    await settle()
    elA.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toEqual([['a']])
    expect(elA.getAttribute('src')).toBeNull()
    await wrapper.setProps({ nextVideoUrl: 'c' })
    await settle()
    elA.dispatchEvent(new Event('canplay'))
    expect(wrapper.emitted('ready')).toEqual([['a'], ['c']])
  })

  it('reports a failed download and a media error of an element with a source', async () => {
    const fake = freshNative()
    fake.fail('fetch_pet_video', 'download pet video failed: HTTP 404 Not Found')
    const { wrapper, elB } = mountStage(fake)
    await wrapper.setProps({ nextVideoUrl: 'a' })
    await settle()
    elB.setAttribute('src', 'blob:x')
    elB.dispatchEvent(new Event('error'))
    expect(wrapper.emitted('error')?.slice(1)).toEqual([
      ['download/play failed: download pet video failed: HTTP 404 Not Found'],
      ['video element error'],
    ])
    expect(wrapper.emitted('load-failed')).toEqual([['a']])
  })

  it('stays silent about a failed download that a newer load or a reset superseded', async () => {
    const cases: { name: string; supersede: (w: ReturnType<typeof mountStage>['wrapper']) => Promise<void> }[] = [
      { name: 'newer load', supersede: (w) => w.setProps({ nextVideoUrl: 'b' }) },
      { name: 'reset', supersede: (w) => w.setProps({ nextVideoUrl: '' }) },
    ]
    for (const c of cases) {
      const fake = freshNative()
      const first = deferred<ArrayBuffer>()
      const failFirst = first.promise.then(() => Promise.reject('download pet video failed: HTTP 500'))
      fake.on('fetch_pet_video', (args) => (args.url === 'a' ? failFirst : bytes(2)))
      const { wrapper } = mountStage(fake)
      await wrapper.setProps({ nextVideoUrl: 'a' })
      await c.supersede(wrapper)
      first.resolve(bytes(1))
      await settle()
      expect(wrapper.emitted('error'), c.name).toEqual([['WebGL not available']])
      expect(wrapper.emitted('load-failed'), c.name).toBeUndefined()
      wrapper.unmount()
    }
  })

  it('releases its GL objects when it goes away', async () => {
    const gl = fakeGl()
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(((type: string) => (type === 'webgl' ? gl.gl : null)) as never)
    const { wrapper } = mountStage(freshNative())
    expect(wrapper.emitted('error')).toBeUndefined()
    expect(gl.named('deleteProgram')).toEqual([])
    wrapper.unmount()
    expect(gl.named('deleteProgram')).toEqual([['program']])
    expect(gl.named('deleteTexture')).toEqual([['texture']])
    expect(gl.named('deleteBuffer')).toEqual([['buffer']])
  })

  it('opens the menu on a right click', async () => {
    const fake = freshNative()
    const { wrapper } = mountStage(fake)
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    wrapper.find('.pet-canvas-root').element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(wrapper.emitted('open-menu')).toEqual([[event]])
  })
})

describe('pet stage while the page is hidden', () => {
  let setVisibility: (state: DocumentVisibilityState) => void
  let playing: Set<HTMLMediaElement>

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    setVisibility = pageVisibility()
    playing = playingElements()
  })
  afterEach(() => vi.useRealTimers())

  function setDuration(el: HTMLVideoElement, seconds: number) {
    Object.defineProperty(el, 'duration', { configurable: true, get: () => seconds })
    el.dispatchEvent(new Event('durationchange'))
  }
  async function showing(url: string, props: Record<string, unknown> = {}) {
    const fake = freshNative()
    fake.on('fetch_pet_video', () => bytes(1))
    const stage = mountStage(fake)
    await stage.wrapper.setProps({ nextVideoUrl: url, ...props })
    await settle()
    expect(stage.wrapper.emitted('ready')).toEqual([[url]])
    return stage
  }

  it('pauses every element and ends each pass of a looping clip when it would have ended', async () => {
    const { wrapper, elB } = await showing('a')
    setDuration(elB, 3)
    elB.currentTime = 1
    expect([...playing]).toEqual([elB])
    setVisibility('hidden')
    expect(playing.size).toBe(0)
    vi.advanceTimersByTime(1999)
    expect(wrapper.emitted('ended')).toBeUndefined()
    vi.advanceTimersByTime(1)
    expect(wrapper.emitted('ended')).toEqual([['a']])
    vi.advanceTimersByTime(2999)
    expect(wrapper.emitted('ended')).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(wrapper.emitted('ended')).toHaveLength(2)
    expect(playing.size).toBe(0)
    // Back on show, 0.5 s into its third pass: it plays on from there, without a reload.
    vi.advanceTimersByTime(500)
    setVisibility('visible')
    expect(elB.currentTime).toBeCloseTo(0.5, 3)
    expect([...playing]).toEqual([elB])
    expect(wrapper.emitted('ended')).toHaveLength(2)
  })

  it('ends a clip that does not loop once and keeps it at its last frame', async () => {
    const { wrapper, elB } = await showing('a', { loopCurrent: false })
    setDuration(elB, 3)
    elB.currentTime = 2
    setVisibility('hidden')
    vi.advanceTimersByTime(1000)
    expect(wrapper.emitted('ended')).toEqual([['a']])
    vi.advanceTimersByTime(10_000)
    expect(wrapper.emitted('ended')).toHaveLength(1)
    setVisibility('visible')
    expect(elB.currentTime).toBe(3)
    expect(playing.size).toBe(0)
  })

  it('loads a clip asked for while hidden without playing it, times it from its start and plays it on show', async () => {
    const { wrapper, elA, elB, fake } = await showing('a')
    setDuration(elB, 3)
    setVisibility('hidden')
    await wrapper.setProps({ currentVideoUrl: 'a', nextVideoUrl: 'b' })
    await settle()
    expect(fake.callsOf('fetch_pet_video')).toEqual([{ url: 'a' }, { url: 'b' }])
    expect(wrapper.emitted('ready')).toEqual([['a'], ['b']])
    expect(playing.size).toBe(0)
    // Its length comes with its metadata; the pass is timed from then on.
    vi.advanceTimersByTime(400)
    setDuration(elA, 2)
    vi.advanceTimersByTime(1599)
    expect(wrapper.emitted('ended')).toBeUndefined()
    vi.advanceTimersByTime(1)
    expect(wrapper.emitted('ended')).toEqual([['b']])
    vi.advanceTimersByTime(700)
    setVisibility('visible')
    expect([...playing]).toEqual([elA])
    expect(elA.currentTime).toBeCloseTo(0.7, 3)
    expect(elB.getAttribute('src')).toBeNull()
  })

  it('plays a clip restarted while hidden from its start on show', async () => {
    const { wrapper, elB } = await showing('a', { loopCurrent: false })
    setDuration(elB, 3)
    elB.currentTime = 2.5
    setVisibility('hidden')
    await wrapper.setProps({ restartToken: 1 })
    vi.advanceTimersByTime(1200)
    expect(wrapper.emitted('ended')).toBeUndefined()
    setVisibility('visible')
    expect(elB.currentTime).toBeCloseTo(1.2, 3)
    expect([...playing]).toEqual([elB])
  })
})
