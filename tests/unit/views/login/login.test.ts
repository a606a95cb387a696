import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import Login from '../../../../src/views/login/Login.vue'
import { clientName, clientOs, pollBackoffMs } from '../../../../src/views/login/client'
import { freshNative, settle } from '../../support'

type Fake = ReturnType<typeof freshNative>

// This page runs in the window labelled login.
;(globalThis as { __VELK_WINDOW_LABEL__?: string }).__VELK_WINDOW_LABEL__ = 'login'

interface Pending {
  resolve: (v: unknown) => void
  reject: (e: unknown) => void
}

/** A native side whose QR starts and polls answer only when the test says so. */
function native(opts: { env?: string; keep?: boolean; visible?: boolean } = {}) {
  const fake = freshNative()
  const starts: Pending[] = []
  const polls: Pending[] = []
  const hold = (list: Pending[]) => () => new Promise((resolve, reject) => list.push({ resolve, reject }))
  fake.on('get_app_env', () => opts.env ?? 'prod')
  fake.on('get_keep_logged_in', () => opts.keep ?? true)
  fake.on('plugin:window|is_visible', () => opts.visible ?? true)
  fake.on('plugin:window|get_all_windows', () => ['pet', 'login', 'settings'])
  fake.on('qr_login_start', hold(starts))
  fake.on('qr_login_poll', hold(polls))
  fake.on('qr_login_cancel', () => null)
  fake.on('set_keep_logged_in', () => null)
  return { fake, starts, polls }
}

const SVG = (n: number) => `<svg xmlns="http://www.w3.org/2000/svg" data-n="${n}" width="220" height="220"></svg>`

let mounted: VueWrapper[] = []
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  mounted.splice(0).forEach((w) => w.unmount())
  vi.restoreAllMocks()
  vi.useRealTimers()
})

async function mountLogin(fake: Fake) {
  const w = mount(Login)
  mounted.push(w)
  await settle(30)
  void fake
  return w
}

/** The page as a person reads it. */
function screen(w: VueWrapper) {
  const text = (sel: string) => (w.find(sel).exists() ? w.find(sel).text() : null)
  return {
    hint: text('.login-hint'),
    overlay: text('.qr-overlay-text'),
    refresh: w.find('.refresh-button').exists(),
    dimmed: w.find('.qr-box').classes('dimmed'),
    qr: w.find('.qr-code svg').exists() ? w.find('.qr-code svg').attributes('data-n') ?? null : null,
    placeholder: text('.qr-placeholder'),
    error: text('.login-error'),
  }
}

async function started(t: ReturnType<typeof native>, n = 1) {
  t.starts.at(-1)!.resolve({ qrId: 'q', qrSvg: SVG(n), expiresIn: 120 })
  await settle(20)
}

/**
 * The page shown its first QR, then started again while that session's poll is still out: the
 * page and that poll, the second start not yet answered.
 */
async function startedAgainWhilePolling(t: ReturnType<typeof native>) {
  const w = await mountLogin(t.fake)
  await started(t, 1)
  const firstPoll = t.polls[0]!
  void (w.vm as unknown as { startQrLogin: () => Promise<void> }).startQrLogin()
  await settle()
  return { w, firstPoll }
}

async function answerPoll(t: ReturnType<typeof native>, status: string, index = -1) {
  t.polls.at(index)!.resolve({ status })
  await settle(20)
}

describe('client description', () => {
  it('names the operating system from the user agent', () => {
    for (const [ua, os] of [
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'Windows'],
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macOS'],
      ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', '桌面端'],
      ['windows lower case', '桌面端'],
    ] as const) {
      expect(clientOs(ua), ua).toBe(os)
      expect(clientName(ua), ua).toBe(`${os} 电脑`)
    }
  })

  it('waits 1, 2, 3, 4 s after failed polls, then 5 s', () => {
    expect([1, 2, 3, 4, 5, 6, 9].map(pollBackoffMs)).toEqual([1000, 2000, 3000, 4000, 5000, 5000, 5000])
  })

  it('sends the user agent description with the start', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')
    const t = native({ env: 'test' })
    await mountLogin(t.fake)
    expect(t.fake.callsOf('qr_login_start')).toEqual([{ env: 'test', clientOs: 'Windows', clientName: 'Windows 电脑' }])
  })
})

describe('sign-in page states', () => {
  it('shows the placeholder while creating, then the code and the NEW hint', async () => {
    const t = native()
    const w = await mountLogin(t.fake)
    expect(screen(w)).toMatchObject({ placeholder: '二维码生成中…', qr: null, overlay: null })
    await started(t)
    expect(screen(w)).toEqual({
      hint: '请用「Quorral」App 扫描上方二维码',
      overlay: null,
      refresh: false,
      dimmed: false,
      qr: '1',
      placeholder: null,
      error: null,
    })
    expect(t.fake.callsOf('qr_login_poll')).toEqual([{ env: 'prod' }])
    expect(w.find('.login-title').text()).toBe('扫码登录Quorral')
    expect(w.find('.keep-row').text()).toBe('保持登录状态')
  })

  it('shows each status as the table says and stops polling on a final one', async () => {
    const cases = [
      { status: 'SCANNED', hint: '已扫码，请在手机上确认', overlay: null, refresh: false, dimmed: true, polls: 2 },
      { status: 'EXPIRED', hint: '请点击刷新后重新扫码', overlay: '二维码已过期', refresh: true, dimmed: true, polls: 1 },
      { status: 'REJECTED', hint: '你在手机上取消了本次登录', overlay: '已取消登录', refresh: true, dimmed: true, polls: 1 },
      { status: 'WHATEVER', hint: '请用「Quorral」App 扫描上方二维码', overlay: null, refresh: false, dimmed: true, polls: 2 },
      // Names that a plain object answers for itself are statuses like any other unknown one.
      ...['constructor', 'toString', '__proto__', 'hasOwnProperty'].map((status) => ({
        status,
        hint: '请用「Quorral」App 扫描上方二维码',
        overlay: null,
        refresh: false,
        dimmed: true,
        polls: 2,
      })),
    ]
    for (const c of cases) {
      const t = native()
      const w = await mountLogin(t.fake)
      await started(t)
      await answerPoll(t, c.status)
      expect(screen(w), c.status).toMatchObject({ hint: c.hint, overlay: c.overlay, refresh: c.refresh, dimmed: c.dimmed })
      expect(t.polls, c.status).toHaveLength(c.polls)
      w.unmount()
      mounted = []
    }
  })

  it('on CONFIRMED shows the pet window, tells the others, then hides itself', async () => {
    const t = native()
    const w = await mountLogin(t.fake)
    await started(t)
    await answerPoll(t, 'CONFIRMED')
    expect(screen(w).hint).toBe('登录成功，正在进入…')
    // The window lookup is loaded on demand.
    await vi.waitFor(() => expect(t.fake.callsOf('plugin:window|hide')).toHaveLength(1))
    const seen = t.fake.calls
      .map((c) => c.name)
      .filter((n) => ['plugin:window|show', 'plugin:event|emit', 'plugin:window|hide'].includes(n))
    expect(seen).toEqual(['plugin:window|show', 'plugin:event|emit', 'plugin:window|hide'])
    expect(t.fake.callsOf('plugin:window|show')).toEqual([{ label: 'pet' }])
    expect(t.fake.callsOf('plugin:event|emit')).toEqual([{ event: 'pet-login-succeeded', payload: null }])
    expect(t.fake.callsOf('plugin:window|hide')).toEqual([{ label: 'login' }])
    expect(t.polls).toHaveLength(1)
  })

  it('reports a failure to enter the pet window and stays', async () => {
    const t = native()
    t.fake.fail('plugin:window|show', 'no window')
    const w = await mountLogin(t.fake)
    await started(t)
    await answerPoll(t, 'CONFIRMED')
    await vi.waitFor(() => expect(screen(w).error).toBe('进入主窗口失败：no window'))
    expect(t.fake.callsOf('plugin:window|hide')).toEqual([])
  })

  it('a failed start shows the error, the expired overlay and the refresh button over the dash', async () => {
    const t = native()
    const w = await mountLogin(t.fake)
    t.starts[0]!.reject('请求二维码失败: 502 Bad Gateway')
    await settle(20)
    expect(screen(w)).toMatchObject({
      placeholder: '—',
      overlay: '二维码已过期',
      refresh: true,
      error: '获取二维码失败：请求二维码失败: 502 Bad Gateway',
    })
    await w.find('.refresh-button').trigger('click')
    await settle()
    expect(t.starts).toHaveLength(2)
    expect(screen(w)).toMatchObject({ placeholder: '二维码生成中…', overlay: null, error: null })
  })
})

describe('sign-in page polling', () => {
  it('backs off 1, 2, 3, 4, then 5 s and shows the network line from the third failure', async () => {
    vi.useFakeTimers()
    const t = native()
    const w = await mountLogin(t.fake)
    await started(t)
    const waits = [1000, 2000, 3000, 4000, 5000, 5000]
    for (const [i, wait] of waits.entries()) {
      t.polls.at(-1)!.reject('network down')
      await settle(20)
      expect(screen(w).error, `failure ${i + 1}`).toBe(i >= 2 ? '网络异常，正在重试…' : null)
      const count = t.polls.length
      vi.advanceTimersByTime(wait - 1)
      await settle(20)
      expect(t.polls.length, `wait after failure ${i + 1}`).toBe(count)
      vi.advanceTimersByTime(1)
      await settle(20)
      expect(t.polls.length, `poll after failure ${i + 1}`).toBe(count + 1)
    }
    // An answer resets the count but the line stays until the next start.
    await answerPoll(t, 'NEW')
    expect(screen(w).error).toBe('网络异常，正在重试…')
    t.polls.at(-1)!.reject('again')
    await settle(20)
    const count = t.polls.length
    vi.advanceTimersByTime(1000)
    await settle(20)
    expect(t.polls.length).toBe(count + 1)
  })

  it('polls again at once after an answered poll', async () => {
    const t = native()
    await mountLogin(t.fake)
    await started(t)
    for (let i = 0; i < 3; i++) await answerPoll(t, i === 0 ? 'NEW' : 'SCANNED')
    expect(t.polls).toHaveLength(4)
  })

  it('drops the late answer of an older start', async () => {
    const t = native()
    const { w, firstPoll } = await startedAgainWhilePolling(t)
    expect(screen(w).placeholder).toBe('二维码生成中…')
    await started(t, 2)
    expect(t.polls).toHaveLength(2)
    firstPoll.resolve({ status: 'CONFIRMED' })
    await settle(30)
    expect(screen(w)).toMatchObject({ qr: '2', hint: '请用「Quorral」App 扫描上方二维码', dimmed: false })
    expect(t.fake.callsOf('plugin:window|show')).toEqual([])
    expect(t.polls, 'the old loop ended').toHaveLength(2)
    await answerPoll(t, 'SCANNED')
    expect(screen(w).hint).toBe('已扫码，请在手机上确认')
  })

  it('an older loop that fails still counts and ends after its back-off', async () => {
    vi.useFakeTimers()
    const t = native()
    const { firstPoll } = await startedAgainWhilePolling(t)
    await started(t, 2)
    firstPoll.reject('late failure')
    await settle(20)
    vi.advanceTimersByTime(5000)
    await settle(20)
    expect(t.polls, 'no poll from the old loop').toHaveLength(2)
    // The shared count went to 1: the new loop's next failure is its second and waits 2 s.
    t.polls[1]!.reject('x')
    await settle(20)
    vi.advanceTimersByTime(1999)
    await settle(20)
    expect(t.polls).toHaveLength(2)
    vi.advanceTimersByTime(1)
    await settle(20)
    expect(t.polls).toHaveLength(3)
  })
})

describe('sign-in page refreshes', () => {
  it('starts a new session only when the session has ended, no code is shown or the status is unknown', async () => {
    const cases: { note: string; setup: (t: ReturnType<typeof native>) => Promise<void>; again: boolean }[] = [
      { note: 'waiting NEW', setup: async (t) => void (await started(t)), again: false },
      { note: 'waiting SCANNED', setup: async (t) => (await started(t), await answerPoll(t, 'SCANNED')), again: false },
      { note: 'expired', setup: async (t) => (await started(t), await answerPoll(t, 'EXPIRED')), again: true },
      { note: 'rejected', setup: async (t) => (await started(t), await answerPoll(t, 'REJECTED')), again: true },
      { note: 'unknown status', setup: async (t) => (await started(t), await answerPoll(t, 'ODD')), again: true },
      { note: 'failed start', setup: async (t) => (t.starts[0]!.reject('x'), await settle(20)), again: true },
      { note: 'start running', setup: async () => {}, again: false },
    ]
    for (const trigger of ['pet-logged-out', 'pet-show-login', 'focus'] as const) {
      for (const c of cases) {
        const t = native()
        await mountLogin(t.fake)
        await c.setup(t)
        if (trigger === 'focus') {
          t.fake.deliver('velk://focus', false)
          await settle()
          expect(t.starts.length, `${c.note} on focus loss`).toBe(1)
          t.fake.deliver('velk://focus', true)
        } else t.fake.deliver(trigger)
        await settle()
        expect(t.starts.length, `${c.note} on ${trigger}`).toBe(c.again ? 2 : 1)
        mounted.splice(0).forEach((w) => w.unmount())
      }
    }
  })

  it('hidden at start makes no session until the window is shown', async () => {
    const t = native({ visible: false })
    const w = await mountLogin(t.fake)
    expect(t.starts).toHaveLength(0)
    expect(screen(w).placeholder).toBe('—')
    t.fake.deliver('pet-show-login')
    await settle()
    expect(t.starts).toHaveLength(1)
  })

  it('treats a failed visibility query as visible', async () => {
    const t = native()
    t.fake.fail('plugin:window|is_visible', 'x')
    await mountLogin(t.fake)
    expect(t.starts).toHaveLength(1)
  })
})

describe('sign-in page keep-logged-in and lifecycle', () => {
  it('shows the stored choice and saves a change, keeping it when the save fails', async () => {
    const t = native({ keep: false })
    const w = await mountLogin(t.fake)
    const box = w.find('input[type="checkbox"]')
    expect((box.element as HTMLInputElement).checked).toBe(false)
    await box.setValue(true)
    await settle()
    expect(t.fake.callsOf('set_keep_logged_in')).toEqual([{ keep: true }])
    t.fake.fail('set_keep_logged_in', 'store broken')
    await box.setValue(false)
    await settle()
    expect(console.warn).toHaveBeenCalledWith('save keepLoggedIn failed:', 'store broken')
    expect((box.element as HTMLInputElement).checked).toBe(false)
  })

  it('reads a failed env or keep query as prod and true', async () => {
    const t = native()
    t.fake.fail('get_app_env', 'x').fail('get_keep_logged_in', 'y')
    const w = await mountLogin(t.fake)
    expect((w.find('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(true)
    expect(t.fake.callsOf('qr_login_start')[0]!.env).toBe('prod')
  })

  it('on unmount stops polling, stops listening and cancels the session', async () => {
    const t = native({ env: 'dev' })
    const w = await mountLogin(t.fake)
    await started(t)
    w.unmount()
    mounted = []
    await settle()
    expect(t.fake.callsOf('qr_login_cancel')).toEqual([{ env: 'dev' }])
    await answerPoll(t, 'NEW')
    expect(t.polls).toHaveLength(1)
    t.fake.deliver('pet-show-login')
    await settle()
    expect(t.starts).toHaveLength(1)
  })
})
