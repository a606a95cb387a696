import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { BehaviorEngine, type BehaviorResult } from '../../../src/behavior/engine'
import { createPetPlayback, OFFLINE_NOTICE_MS, TICK_MS } from '../../../src/playback/controller'
import { actionFromUrl } from '../../../src/playback/actionFromUrl'
import { invoke, listen } from '../../../src/platform'
import { deferred, freshNative, settle } from '../support'

type Fake = ReturnType<typeof freshNative>

const loops = (...names: string[]) => names.map((n) => ({ clipKey: `${n}_loop`, url: `${n}.mp4` }))

/**
 * A started playback on the fake native side. `firstClip` answers the first-clip query (by pet
 * when a function); with `ready` the settings load only when it resolves, and `started` is the
 * start still waiting for them.
 */
async function setUp(
  opts: {
    status?: string
    firstClip?: string | ((petId: number) => string)
    profile?: unknown
    engine?: BehaviorEngine
    ready?: Promise<void>
  } = {},
) {
  const fake = freshNative()
  const firstClip = opts.firstClip ?? ''
  fake.on('ws_status', () => ({ status: opts.status ?? 'disconnected', reason: null }))
  fake.on('get_latest_pet_video', (args) =>
    typeof firstClip === 'function' ? firstClip((args as { petId: number }).petId) : firstClip,
  )
  fake.on('get_pet_behavior_profile', () => opts.profile ?? null)
  const petId = ref<number | null>(null)
  const env = ref<string | null>('prod')
  const scope = effectScope()
  let now = 1_000_000
  const pb = scope.run(() =>
    createPetPlayback(
      { env, petId, ready: opts.ready ?? Promise.resolve() },
      { invoke, listen, now: () => now, engine: opts.engine },
    ),
  )!
  const started = pb.start()
  if (!opts.ready) await started
  await settle(20)
  return {
    fake,
    pb,
    petId,
    env,
    started,
    advance: (ms: number) => {
      now += ms
      vi.advanceTimersByTime(ms)
    },
    stop: () => {
      pb.stop()
      scope.stop()
    },
  }
}

/** The stage: confirms what the controller asked it to load. */
function stageShows(pb: ReturnType<typeof createPetPlayback>) {
  const url = pb.nextVideoUrl.value
  pb.confirmVideoReady(url)
  return url
}

async function choosePet(t: { petId: { value: number | null } }, id: number | null) {
  t.petId.value = id
  await nextTick()
  await settle(20)
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('actionFromUrl', () => {
  it('reads the action of a loop file name', () => {
    const cases: [string, string | null][] = [
      ['https://cdn/x/walk_loop.mp4', 'walk'],
      ['https://cdn/x/cat_sit_loop_2.MP4?sig=a/b', 'seat'],
      ['sit_loop_3.mp4', 'seat'],
      ['GROOM_loop.webm', 'grooming'],
      ['walk_to_run.mp4', null],
      ['walk_loop_a.mp4', null],
      ['walk_loop', null],
    ]
    for (const [url, want] of cases) expect(actionFromUrl(url), url).toBe(want)
  })
})

describe('playlist', () => {
  it('plays a pushed playlist in order and asks the engine at each pass of the last entry', async () => {
    const t = await setUp({ status: 'connected', profile: { clips: loops('walk'), rules: {} } })
    await choosePet(t, 5)
    const spy = vi.spyOn(t.pb.engine, 'onLoopEnded')
    t.fake.deliver('pet-ws-video', {
      petId: 5,
      url: 'a',
      playlist: [
        { url: 'a', loop: false },
        { url: 'b', loop: false },
        { url: 'c', loop: true },
      ],
    })
    const order = [stageShows(t.pb)]
    expect(t.pb.loopCurrent.value).toBe(false)
    t.pb.onSegmentEnded('a')
    order.push(stageShows(t.pb))
    t.pb.onSegmentEnded('b')
    order.push(stageShows(t.pb))
    expect(t.pb.loopCurrent.value).toBe(true)
    t.pb.onSegmentEnded('c')
    t.pb.onSegmentEnded('c')
    expect(order).toEqual(['a', 'b', 'c'])
    expect(spy).toHaveBeenCalledTimes(2)
    t.pb.onSegmentEnded('a')
    expect(spy).toHaveBeenCalledTimes(2)
    t.stop()
  })

  it('keeps the current clip on a push of the same clip', async () => {
    const t = await setUp({ status: 'connected', firstClip: 'walk_loop.mp4' })
    await choosePet(t, 5)
    stageShows(t.pb)
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'walk_loop.mp4' })
    expect([t.pb.currentVideoUrl.value, t.pb.nextVideoUrl.value]).toEqual(['walk_loop.mp4', ''])
    t.stop()
  })

  it('a push of the clip on show calls off another clip that is still loading', async () => {
    const t = await setUp({ status: 'connected', firstClip: 'walk_loop.mp4' })
    await choosePet(t, 5)
    stageShows(t.pb)
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'run_loop.mp4' })
    expect(t.pb.nextVideoUrl.value).toBe('run_loop.mp4')
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'walk_loop.mp4' })
    expect([t.pb.currentVideoUrl.value, t.pb.nextVideoUrl.value]).toEqual(['walk_loop.mp4', ''])
    // Should the stage still report the called-off clip, it is no entry and changes nothing.
    t.pb.confirmVideoReady('run_loop.mp4')
    expect(t.pb.currentVideoUrl.value).toBe('walk_loop.mp4')
    t.stop()
  })

  it('a clip whose load failed is no longer queued, so a push of it loads it; other failures change nothing', async () => {
    const t = await setUp({ status: 'connected', firstClip: 'walk_loop.mp4' })
    await choosePet(t, 5)
    stageShows(t.pb)
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'run_loop.mp4' })
    t.pb.loadFailed('walk_loop.mp4')
    t.pb.loadFailed('other.mp4')
    expect([t.pb.currentVideoUrl.value, t.pb.nextVideoUrl.value]).toEqual(['walk_loop.mp4', 'run_loop.mp4'])
    t.pb.loadFailed('run_loop.mp4')
    expect([t.pb.currentVideoUrl.value, t.pb.nextVideoUrl.value]).toEqual(['walk_loop.mp4', ''])
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'run_loop.mp4' })
    expect(t.pb.nextVideoUrl.value).toBe('run_loop.mp4')
    t.stop()
  })

  it('ignores pushes without a URL, for another pet, or whose playlist has no URL', async () => {
    const t = await setUp({ status: 'connected' })
    t.fake.deliver('pet-ws-video', { url: 'early' })
    expect(t.pb.nextVideoUrl.value).toBe('')
    await choosePet(t, 5)
    for (const p of [
      { petId: 5, url: '' },
      { petId: 6, url: 'other' },
      { petId: 5, url: 'x', playlist: [{ url: '' }, { loop: true }] },
    ]) {
      t.fake.deliver('pet-ws-video', p)
      expect(t.pb.nextVideoUrl.value, JSON.stringify(p)).toBe('')
    }
    t.fake.deliver('pet-ws-video', { url: 'no-pet-id' })
    expect(t.pb.nextVideoUrl.value).toBe('no-pet-id')
    t.fake.deliver('pet-ws-video', { petId: 0, url: 'zero' })
    expect(t.pb.nextVideoUrl.value).toBe('zero')
    t.stop()
  })

  it('plays the same clip again when it follows itself, so the playlist moves on', async () => {
    const t = await setUp({ status: 'connected' })
    await choosePet(t, 5)
    t.fake.deliver('pet-ws-video', {
      petId: 5,
      url: 'a',
      playlist: [
        { url: 'a', loop: false },
        { url: 'a', loop: false },
        { url: 'b', loop: true },
      ],
    })
    stageShows(t.pb)
    t.pb.onSegmentEnded('a')
    expect(t.pb.restartToken.value).toBe(1)
    expect(t.pb.nextVideoUrl.value).toBe('')
    t.pb.onSegmentEnded('a')
    expect(t.pb.nextVideoUrl.value).toBe('b')
    t.stop()
  })

  it('with the engine on, a push with an action goes to the engine, never its URL', async () => {
    const t = await setUp({ status: 'connected', profile: { clips: loops('walk', 'run'), rules: {} } })
    await choosePet(t, 5)
    expect(t.pb.engineOn()).toBe(true)
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'pushed.mp4', action: 'run' })
    expect(t.pb.nextVideoUrl.value).toBe('run.mp4')
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'pushed.mp4', action: 'run' })
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'pushed2.mp4', action: '   ' })
    expect(t.pb.playlist.value.map((e) => e.url)).toEqual(['run.mp4'])
    t.stop()
  })
})

describe('first clip', () => {
  it('asks when connected and plays the answer; the engine adopts its action', async () => {
    const t = await setUp({ status: 'connected', firstClip: 'https://cdn/sit_loop_3.mp4', profile: { clips: [], rules: {} } })
    await choosePet(t, 5)
    expect(t.fake.callsOf('get_latest_pet_video')).toEqual([{ env: 'prod', petId: 5, sysType: 'android' }])
    expect(t.pb.nextVideoUrl.value).toBe('https://cdn/sit_loop_3.mp4')
    expect(t.pb.engine.action).toBe('seat')
    t.stop()
  })

  it('drops an answer that comes after a push set a newer playlist', async () => {
    const answer = deferred<string>()
    const t = await setUp({ status: 'connected' })
    t.fake.on('get_latest_pet_video', () => answer.promise)
    await choosePet(t, 5)
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'pushed.mp4' })
    answer.resolve('first.mp4')
    await settle(20)
    expect(t.pb.playlist.value.map((e) => e.url)).toEqual(['pushed.mp4'])
    t.stop()
  })

  it('drops answers for a pet that is no longer current', async () => {
    const clipAnswer = deferred<string>()
    const profileAnswer = deferred<unknown>()
    const t = await setUp({ status: 'connected' })
    t.fake.on('get_latest_pet_video', () => clipAnswer.promise)
    t.fake.on('get_pet_behavior_profile', () => profileAnswer.promise)
    await choosePet(t, 5)
    t.fake.handlers.delete('get_latest_pet_video')
    t.fake.on('get_latest_pet_video', () => '')
    t.fake.handlers.delete('get_pet_behavior_profile')
    t.fake.on('get_pet_behavior_profile', () => null)
    await choosePet(t, 6)
    clipAnswer.resolve('old.mp4')
    profileAnswer.resolve({ clips: loops('walk'), rules: {} })
    await settle(30)
    expect(t.pb.playlist.value).toEqual([])
    expect(t.pb.engineOn()).toBe(false)
    t.stop()
  })

  it('runs once more after a query, however many were asked for meanwhile', async () => {
    const answers = [deferred<string>(), deferred<string>()]
    let n = 0
    const t = await setUp({ status: 'connected' })
    t.fake.on('get_latest_pet_video', () => answers[n++]!.promise)
    await choosePet(t, 5)
    expect(n).toBe(1)
    void t.pb.loadFirstClip()
    void t.pb.loadFirstClip()
    void t.pb.loadFirstClip()
    answers[0]!.resolve('')
    await settle(30)
    expect(n).toBe(2)
    answers[1]!.resolve('')
    await settle(30)
    expect(n).toBe(2)
    t.stop()
  })

  it('asks once, for the pet that is current when the settings have loaded', async () => {
    const ready = deferred<void>()
    const t = await setUp({ ready: ready.promise, firstClip: (petId) => `first-${petId}.mp4` })
    t.petId.value = 5
    await nextTick()
    t.petId.value = 6
    await nextTick()
    ready.resolve()
    await t.started
    await settle(30)
    expect(t.fake.callsOf('get_latest_pet_video')).toEqual([{ env: 'prod', petId: 6, sysType: 'android' }])
    expect(t.pb.nextVideoUrl.value).toBe('first-6.mp4')
    t.stop()
  })

  it('drops an answer when a push set a playlist while the query waited for the settings', async () => {
    const ready = deferred<void>()
    const t = await setUp({ ready: ready.promise, firstClip: 'first.mp4' })
    t.petId.value = 5
    await nextTick()
    t.fake.deliver('pet-ws-video', { petId: 5, url: 'pushed.mp4' })
    ready.resolve()
    await t.started
    await settle(30)
    expect(t.fake.callsOf('get_latest_pet_video')).toHaveLength(1)
    expect(t.pb.playlist.value.map((e) => e.url)).toEqual(['pushed.mp4'])
    expect(t.pb.nextVideoUrl.value).toBe('pushed.mp4')
    t.stop()
  })

  it('logs a failure and keeps the playlist', async () => {
    const t = await setUp({ status: 'connected' })
    t.fake.fail('get_latest_pet_video', '获取视频失败: 500')
    await choosePet(t, 5)
    expect(console.warn).toHaveBeenCalledWith('fetch initial pet frame:', '获取视频失败: 500')
    expect(t.pb.playlist.value).toEqual([])
    t.stop()
  })
})

describe('realtime status', () => {
  it('shows the offline notice 4 s after the connection is lost, unless it comes back', async () => {
    const t = await setUp()
    await choosePet(t, 5)
    const status = (s: string) => t.fake.deliver('pet-ws-status', { status: s, reason: null })
    status('connecting')
    t.advance(OFFLINE_NOTICE_MS + 100)
    expect(t.pb.showOfflineNotice.value).toBe(false)
    status('connected')
    status('disconnected')
    t.advance(OFFLINE_NOTICE_MS - 1)
    expect(t.pb.showOfflineNotice.value).toBe(false)
    t.advance(1)
    expect(t.pb.showOfflineNotice.value).toBe(true)
    status('connected')
    expect(t.pb.showOfflineNotice.value).toBe(false)
    status('connecting')
    t.advance(2000)
    status('connected')
    t.advance(3000)
    expect(t.pb.showOfflineNotice.value).toBe(false)
    status('connecting')
    t.advance(OFFLINE_NOTICE_MS)
    status('stopped')
    expect(t.pb.showOfflineNotice.value).toBe(false)
    t.stop()
  })

  it('loads the profile at each change into connected, not on a repeat', async () => {
    const t = await setUp()
    await choosePet(t, 5)
    const before = t.fake.callsOf('get_pet_behavior_profile').length
    const status = (s: string) => t.fake.deliver('pet-ws-status', { status: s })
    status('connected')
    status('connected')
    status('bogus')
    status('connecting')
    status('connected')
    await settle(20)
    expect(t.fake.callsOf('get_pet_behavior_profile').length - before).toBe(2)
    t.stop()
  })
})

describe('engine use', () => {
  it('ticks the engine every 5 s while it is on', async () => {
    const engine = new BehaviorEngine()
    const tick = vi.spyOn(engine, 'onTick').mockReturnValue({ action: 'sleep', playlist: [{ url: 'sleep.mp4', loop: true }], reason: 'A7' } as BehaviorResult)
    const t = await setUp({ status: 'connected', profile: { clips: loops('seat', 'sleep'), rules: {} }, engine })
    t.advance(TICK_MS * 2)
    expect(tick).not.toHaveBeenCalled()
    await choosePet(t, 5)
    t.advance(TICK_MS - 1)
    expect(tick).not.toHaveBeenCalled()
    t.advance(1)
    expect(tick).toHaveBeenCalledTimes(1)
    expect(t.pb.nextVideoUrl.value).toBe('sleep.mp4')
    expect(console.info).toHaveBeenCalledWith('[behavior] → sleep（A7）1 段')
    t.stop()
    t.advance(TICK_MS * 3)
    expect(tick).toHaveBeenCalledTimes(1)
  })

  it('turns the engine off for a null, failed or bad profile', async () => {
    for (const [note, setup] of [
      ['null', (f: Fake) => f.on('get_pet_behavior_profile', () => null)],
      ['failed', (f: Fake) => f.fail('get_pet_behavior_profile', 'x')],
      ['bad clips', (f: Fake) => f.on('get_pet_behavior_profile', () => ({ clips: {}, rules: {} }))],
      ['no rules', (f: Fake) => f.on('get_pet_behavior_profile', () => ({ clips: loops('walk') }))],
    ] as const) {
      const t = await setUp({ status: 'connected' })
      setup(t.fake)
      await choosePet(t, 5)
      expect(t.pb.engineOn(), note).toBe(false)
      expect(t.pb.cycleAction(), note).toBe(false)
      t.stop()
    }
  })

  it('tells the console what the profile gave, or why the engine stays off', async () => {
    const on = await setUp({ status: 'connected', profile: { clips: loops('walk', 'run'), rules: {} } })
    await choosePet(on, 5)
    expect(console.info).toHaveBeenCalledWith('[behavior] petId=5 clips=2 引擎=启用')
    on.stop()
    const off = await setUp({ status: 'connected', profile: { clips: loops('walk'), rules: { enabled: false } } })
    await choosePet(off, 7)
    expect(console.info).toHaveBeenCalledWith('[behavior] petId=7 clips=1 引擎=关闭')
    off.stop()
    const failed = await setUp({ status: 'connected' })
    failed.fake.fail('get_pet_behavior_profile', '获取行为配置失败')
    await choosePet(failed, 8)
    expect(console.warn).toHaveBeenCalledWith('[behavior] 取行为配置失败，按关闭处理:', '获取行为配置失败')
    failed.stop()
  })

  it('a double click moves to the next action through onPush', async () => {
    const t = await setUp({ status: 'connected', profile: { clips: loops('walk', 'eat'), rules: {} } })
    await choosePet(t, 5)
    expect(t.pb.cycleAction()).toBe(true)
    expect(t.pb.nextVideoUrl.value).toBe('walk.mp4')
    expect(t.pb.cycleAction()).toBe(true)
    expect(t.pb.nextVideoUrl.value).toBe('eat.mp4')
    expect(console.info).toHaveBeenCalledWith('[behavior] 双击切换 walk → eat')
    t.stop()
  })

  it('a change of pet empties the stage and starts over', async () => {
    const t = await setUp({ status: 'connected', firstClip: 'walk_loop.mp4', profile: { clips: loops('walk'), rules: {} } })
    await choosePet(t, 5)
    stageShows(t.pb)
    t.fake.handlers.set('get_latest_pet_video', () => '')
    await choosePet(t, null)
    expect([t.pb.currentVideoUrl.value, t.pb.nextVideoUrl.value, t.pb.playlist.value.length]).toEqual(['', '', 0])
    expect(t.pb.engine.action).toBeNull()
    expect(t.pb.engineOn()).toBe(false)
    t.stop()
  })
})
