import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '../../../../src/views/pet/App.vue'
import { BehaviorEngine, type BehaviorResult } from '../../../../src/behavior/engine'
import { petWindowSize } from '../../../../src/views/pet/usePetWindow'
import { setLocaleChoice } from '../../../../src/composables/useLocale'
import { freshNative, pageVisibility, playingElements, settle } from '../../support'
import type { EventName, WindowOp } from '../../../../src/platform/commands'

type Fake = ReturnType<typeof freshNative>

const signedOut = { loggedIn: false, userId: null, nickName: '', img: '', petId: null }
const signedIn = (petId: number | null) => ({ loggedIn: true, userId: 7, nickName: 'n', img: '', petId })
const loops = (...names: string[]) => names.map((n) => ({ clipKey: `${n}_loop`, url: `${n}.mp4` }))

let mounted: VueWrapper[] = []

beforeEach(() => {
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:clip')
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve())
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
  // The stage has no WebGL here and says so; the page passes that to the console.
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  setLocaleChoice('system')
})
afterEach(() => {
  mounted.splice(0).forEach((w) => w.unmount())
  vi.restoreAllMocks()
  vi.useRealTimers()
})

function native(opts: { login?: unknown; status?: string; store?: Record<string, unknown>; profile?: unknown } = {}): Fake {
  const fake = freshNative()
  fake.store = { locale: 'zh', ...opts.store }
  fake.on('get_login_state', () => opts.login ?? signedIn(5))
  fake.on('get_app_env', () => 'prod')
  fake.on('ws_status', () => ({ status: opts.status ?? 'connected', reason: null }))
  fake.on('get_latest_pet_video', () => '')
  fake.on('get_pet_behavior_profile', () => opts.profile ?? null)
  fake.on('fetch_pet_video', () => new Uint8Array([1]).buffer)
  return fake
}

async function mountApp(fake: Fake): Promise<VueWrapper> {
  const w = mount(App, { attachTo: document.body })
  mounted.push(w)
  await settle(40)
  void fake
  return w
}

const windowCalls = <Op extends WindowOp>(fake: Fake, op: Op) => fake.callsOf(`plugin:window|${op}`)
const badge = (w: VueWrapper) => (w.find('.status-badge').exists() ? w.find('.status-badge').text() : '')

async function press(w: VueWrapper, detail: number, button = 0) {
  await w.find('.app-root').trigger('mousedown', { button, detail })
  await settle()
}

async function rightClick(w: VueWrapper, x: number, y: number) {
  await w.find('.pet-canvas-root').trigger('contextmenu', { clientX: x, clientY: y, button: 2 })
  await settle()
}

describe('pet window size', () => {
  it('is 260 by 200 times the scale, rounded', () => {
    for (const [scale, width, height] of [
      [1, 260, 200],
      [1.5, 390, 300],
      [2, 520, 400],
      [5, 1300, 1000],
      [1.23, 320, 246],
    ] as const) {
      expect(petWindowSize(scale), `scale ${scale}`).toEqual({ width, height })
    }
  })

  it('starts on top at 520 by 400, then follows the stored scale and each reload', async () => {
    for (const [scale, width, height] of [
      [1, 260, 200],
      [1.5, 390, 300],
      [5, 1300, 1000],
    ] as const) {
      const fake = native({ store: { scale, alwaysOnTop: false } })
      const w = await mountApp(fake)
      const sizes = windowCalls(fake, 'set_size')
      expect(sizes[0], `scale ${scale}`).toEqual({ label: 'pet', width: 520, height: 400 })
      expect(sizes.at(-1), `scale ${scale}`).toEqual({ label: 'pet', width, height })
      expect(windowCalls(fake, 'set_always_on_top').map((a) => a.value), `scale ${scale}`).toEqual([true, false])
      w.unmount()
      mounted = []
    }
    const fake = native()
    await mountApp(fake)
    expect(windowCalls(fake, 'set_size')).toEqual([{ label: 'pet', width: 520, height: 400 }])
    fake.store.scale = 1.5
    fake.deliver('settings-changed')
    await settle(40)
    expect(windowCalls(fake, 'set_size').at(-1)).toEqual({ label: 'pet', width: 390, height: 300 })
  })

  it('applies opacity to the stage wrapper only', async () => {
    const fake = native({ login: signedOut, store: { opacity: 0.5 } })
    const w = await mountApp(fake)
    expect((w.find('.pet-stage').element as HTMLElement).style.opacity).toBe('0.5')
    expect(w.find('.pet-stage .status-badge').exists()).toBe(false)
    expect(badge(w)).toBe('未登录，请先扫码登录')
  })
})

describe('pet window login state', () => {
  it('shows no badge until the login state says signed out', async () => {
    const fake = native()
    let answer!: (v: unknown) => void
    fake.on('get_login_state', () => new Promise((r) => (answer = r)))
    const w = await mountApp(fake)
    expect(badge(w)).toBe('')
    answer(signedOut)
    await settle(20)
    expect(badge(w)).toBe('未登录，请先扫码登录')
  })

  it('follows the four events', async () => {
    const cases: { note: string; start: unknown; event: EventName; payload?: unknown; badge: string; pet: number | null }[] = [
      { note: 'invalid', start: signedIn(5), event: 'pet-login-invalid', payload: '登录已失效', badge: '未登录，请先扫码登录', pet: null },
      { note: 'logged out', start: signedIn(5), event: 'pet-logged-out', badge: '未登录，请先扫码登录', pet: null },
      { note: 'current changed', start: signedOut, event: 'pet-current-changed', payload: { petId: 9 }, badge: '', pet: 9 },
      { note: 'current changed without pet', start: signedOut, event: 'pet-current-changed', payload: {}, badge: '', pet: null },
    ]
    for (const c of cases) {
      const fake = native({ login: c.start })
      const w = await mountApp(fake)
      const before = fake.callsOf('get_latest_pet_video').length
      fake.deliver(c.event, c.payload)
      await settle(30)
      expect(badge(w), c.note).toBe(c.badge)
      const asked = fake.callsOf('get_latest_pet_video').slice(before).map((a) => a.petId)
      expect(asked, c.note).toEqual(c.pet === null ? [] : [c.pet])
      if (c.pet === null) expect(w.find('.pet-placeholder').text(), c.note).toBe('Loading...')
      w.unmount()
      mounted = []
    }
    expect(console.info).toHaveBeenCalledWith('login invalid:', '登录已失效')
  })

  it('reads the login state again after a sign-in elsewhere', async () => {
    const fake = native({ login: signedOut })
    const w = await mountApp(fake)
    expect(badge(w)).toBe('未登录，请先扫码登录')
    fake.on('get_login_state', () => signedIn(3))
    fake.deliver('pet-login-succeeded')
    await settle(30)
    expect(fake.callsOf('get_login_state')).toHaveLength(2)
    expect(badge(w)).toBe('')
    expect(fake.callsOf('get_latest_pet_video').at(-1)).toEqual({ env: 'prod', petId: 3, sysType: 'android' })
  })

  it('keeps its state when the login state cannot be read', async () => {
    const fake = native()
    fake.fail('get_login_state', 'boom')
    const w = await mountApp(fake)
    expect(badge(w)).toBe('')
    expect(console.warn).toHaveBeenCalledWith('sync login state failed:', 'boom')
  })

  it('shows the reconnecting notice only while signed in', async () => {
    vi.useFakeTimers()
    const fake = native({ status: 'connected' })
    const w = await mountApp(fake)
    fake.deliver('pet-ws-status', { status: 'disconnected', reason: null })
    vi.advanceTimersByTime(5000)
    await settle()
    expect(badge(w)).toBe('连接中断，正在重连…')
    fake.deliver('pet-logged-out')
    await settle()
    expect(badge(w)).toBe('未登录，请先扫码登录')
  })

  it('stops listening when unmounted', async () => {
    const fake = native({ login: signedOut })
    const w = await mountApp(fake)
    w.unmount()
    mounted = []
    fake.deliver('pet-login-succeeded')
    await settle()
    expect(fake.callsOf('get_login_state')).toHaveLength(1)
  })
})

describe('pet window first clip', () => {
  it('fetches a first clip again after its download failed: at the next change into connected, or on a push of it', async () => {
    const first = 'https://cdn/first_loop.mp4'
    const cases: { name: string; again: (fake: Fake) => void }[] = [
      {
        name: 'reconnect',
        again: (fake) => {
          fake.deliver('pet-ws-status', { status: 'connecting', reason: null })
          fake.deliver('pet-ws-status', { status: 'connected', reason: null })
        },
      },
      { name: 'push of the same clip', again: (fake) => fake.deliver('pet-ws-video', { petId: 5, url: first }) },
    ]
    for (const c of cases) {
      const fake = native({ status: 'connected' })
      fake.on('get_latest_pet_video', () => first)
      // Every download fails until the page has settled (the start may ask for the first clip twice).
      let failing = true
      fake.on('fetch_pet_video', () => {
        if (failing) throw 'download pet video failed: HTTP 500 Internal Server Error'
        return new Uint8Array([1]).buffer
      })
      const w = await mountApp(fake)
      const failed = fake.callsOf('fetch_pet_video')
      expect(failed.length, c.name).toBeGreaterThan(0)
      expect(w.find('.pet-placeholder').exists(), c.name).toBe(true)
      failing = false
      c.again(fake)
      await settle(40)
      expect(fake.callsOf('fetch_pet_video'), c.name).toEqual([...failed, { url: first }])
      expect(w.find('.pet-placeholder').exists(), c.name).toBe(false)
      w.unmount()
      mounted = []
    }
  })
})

describe('pet window while hidden', () => {
  it('ends the hidden clip on time for the engine, and on show plays the clip the engine chose', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] })
    const setVisibility = pageVisibility()
    const playing = playingElements()
    vi.spyOn(BehaviorEngine.prototype, 'onTick').mockReturnValue(null)
    const loopEnded = vi
      .spyOn(BehaviorEngine.prototype, 'onLoopEnded')
      .mockReturnValue({ action: 'eat', playlist: [{ url: 'eat.mp4', loop: true }], reason: 'test' } as BehaviorResult)
    const fake = native({ profile: { clips: loops('walk', 'eat'), rules: {} } })
    fake.on('get_latest_pet_video', () => 'walk_loop.mp4')
    const w = await mountApp(fake)
    const [elA, elB] = w.findAll('video').map((v) => v.element as HTMLVideoElement) as [HTMLVideoElement, HTMLVideoElement]
    expect([...playing]).toEqual([elB])
    Object.defineProperty(elB, 'duration', { configurable: true, get: () => 3 })
    elB.currentTime = 1
    setVisibility('hidden')
    expect(playing.size).toBe(0)
    vi.advanceTimersByTime(1999)
    expect(loopEnded).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(loopEnded).toHaveBeenCalledTimes(1)
    await settle(40)
    expect(fake.callsOf('fetch_pet_video').map((a) => a.url)).toEqual(['walk_loop.mp4', 'eat.mp4'])
    expect(playing.size).toBe(0)
    setVisibility('visible')
    expect([...playing]).toEqual([elA])
    expect(elB.getAttribute('src')).toBeNull()
  })
})

describe('pet window mouse', () => {
  it('drags on a first press and changes the action on a second press only with the engine on', async () => {
    for (const engineOn of [false, true]) {
      const fake = native({ profile: engineOn ? { clips: loops('walk', 'eat'), rules: {} } : null })
      const w = await mountApp(fake)
      await press(w, 1)
      expect(windowCalls(fake, 'start_dragging'), `engine ${engineOn}`).toEqual([{ label: 'pet' }])
      const fetched = fake.callsOf('fetch_pet_video').length
      await press(w, 2)
      await settle(20)
      expect(windowCalls(fake, 'start_dragging'), `engine ${engineOn}`).toHaveLength(1)
      const urls = fake.callsOf('fetch_pet_video').slice(fetched).map((a) => a.url)
      expect(urls, `engine ${engineOn}`).toEqual(engineOn ? ['walk.mp4'] : [])
      await press(w, 1, 2)
      expect(windowCalls(fake, 'start_dragging'), 'other buttons are not handled').toHaveLength(1)
      w.unmount()
      mounted = []
    }
  })

  it('opens the menu at the pointer on a right click and closes it on a click', async () => {
    const fake = native()
    const w = await mountApp(fake)
    expect(w.find('.context-menu').exists()).toBe(false)
    await rightClick(w, 240, 190)
    const menu = w.find('.context-menu')
    expect((menu.element as HTMLElement).style.left).toBe('240px')
    expect((menu.element as HTMLElement).style.top).toBe('190px')
    expect(menu.findAll('button').map((b) => b.text())).toEqual(['取消置顶', '开启鼠标穿透', '隐藏', '退出'])
    expect(menu.find('button.danger').text()).toBe('退出')
    await rightClick(w, 10, 20)
    expect((w.find('.context-menu').element as HTMLElement).style.left).toBe('10px')
    await press(w, 1)
    expect(windowCalls(fake, 'start_dragging'), 'no drag while the menu is open').toEqual([])
    await w.find('.app-root').trigger('click')
    expect(w.find('.context-menu').exists()).toBe(false)
  })

  it('follows the interface language', async () => {
    const fake = native({ store: { locale: 'en', alwaysOnTop: false } })
    const w = await mountApp(fake)
    await rightClick(w, 5, 5)
    expect(w.findAll('.context-menu button').map((b) => b.text())).toEqual([
      'Keep on top',
      'Enable click-through',
      'Hide',
      'Exit',
    ])
  })
})

describe('pet window menu items', () => {
  async function choose(w: VueWrapper, action: string) {
    await rightClick(w, 5, 5)
    await w.find(`.context-menu button[data-action="${action}"]`).trigger('click')
    await settle(40)
  }

  it('toggles always on top through the settings and the window follows', async () => {
    const fake = native()
    const w = await mountApp(fake)
    await choose(w, 'toggle-top')
    expect(w.find('.context-menu').exists()).toBe(false)
    expect(fake.saved?.alwaysOnTop).toBe(false)
    expect(fake.callsOf('plugin:event|emit')).toContainEqual({ event: 'settings-changed', payload: null })
    expect(windowCalls(fake, 'set_always_on_top').map((a) => a.value)).toEqual([true, false])
    await rightClick(w, 5, 5)
    expect(w.find('button[data-action="toggle-top"]').text()).toBe('保持置顶')
  })

  it('a failed save of always on top goes to the console, not to an unhandled rejection', async () => {
    const unhandled: unknown[] = []
    const onUnhandled = (reason: unknown) => void unhandled.push(reason)
    process.on('unhandledRejection', onUnhandled)
    try {
      const fake = native()
      fake.fail('plugin:store|save', 'save store failed: disk full')
      const w = await mountApp(fake)
      await choose(w, 'toggle-top')
      // Let the process report rejections that nobody handled.
      await new Promise((r) => setTimeout(r, 0))
      expect(unhandled).toEqual([])
      expect(console.warn).toHaveBeenCalledWith('save alwaysOnTop failed:', 'save store failed: disk full')
      expect(windowCalls(fake, 'set_always_on_top').map((a) => a.value)).toEqual([true, false])
    } finally {
      process.off('unhandledRejection', onUnhandled)
    }
  })

  it('turns click-through on, and keeps it off when the window refuses', async () => {
    const fake = native()
    const w = await mountApp(fake)
    await choose(w, 'click-through')
    expect(windowCalls(fake, 'set_ignore_cursor_events')).toEqual([{ label: 'pet', value: true }])
    await rightClick(w, 5, 5)
    expect(w.find('button[data-action="click-through"]').text()).toBe('关闭鼠标穿透')

    const failing = native()
    failing.fail('plugin:window|set_ignore_cursor_events', 'no')
    const w2 = await mountApp(failing)
    await choose(w2, 'click-through')
    expect(console.warn).toHaveBeenCalledWith('toggle click through failed:', 'no')
    await rightClick(w2, 5, 5)
    expect(w2.find('button[data-action="click-through"]').text()).toBe('开启鼠标穿透')
  })

  it('hides the window', async () => {
    const fake = native()
    const w = await mountApp(fake)
    await choose(w, 'hide')
    expect(windowCalls(fake, 'hide')).toEqual([{ label: 'pet' }])
  })

  it('exits through quit_app, and closes the window when that fails', async () => {
    const fake = native()
    fake.on('quit_app', () => null)
    const w = await mountApp(fake)
    await choose(w, 'exit')
    expect(fake.callsOf('quit_app')).toHaveLength(1)
    expect(windowCalls(fake, 'close')).toEqual([])

    const failing = native()
    failing.fail('quit_app', 'gone')
    const w2 = await mountApp(failing)
    await choose(w2, 'exit')
    expect(console.warn).toHaveBeenCalledWith('quit app failed:', 'gone')
    expect(windowCalls(failing, 'close')).toEqual([{ label: 'pet' }])
  })

  it('reports each failing window operation with its phrase', async () => {
    for (const [op, trigger, phrase] of [
      ['start_dragging', (w: VueWrapper) => press(w, 1), 'start dragging failed:'],
      ['hide', (w: VueWrapper) => choose(w, 'hide'), 'hide window failed:'],
      ['set_size', async () => {}, 'apply pet scale failed:'],
      ['set_always_on_top', async () => {}, 'set always on top failed:'],
    ] as const) {
      const fake = native()
      fake.fail(`plugin:window|${op}`, 'refused')
      fake.fail('quit_app', 'gone')
      const w = await mountApp(fake)
      await trigger(w)
      expect(console.warn, op).toHaveBeenCalledWith(phrase, 'refused')
      w.unmount()
      mounted = []
    }
    const fake = native()
    fake.fail('quit_app', 'gone').fail('plugin:window|close', 'stuck')
    const w = await mountApp(fake)
    await choose(w, 'exit')
    expect(console.warn).toHaveBeenCalledWith('close window failed:', 'stuck')
  })
})
