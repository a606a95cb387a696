import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  BehaviorEngine,
  buildClipIndex,
  findTransitionPath,
  nextCycleAction,
  normalizeRules,
  positiveNumber,
  type BehaviorResult,
} from '../../../src/behavior/engine'

const clip = (clipKey: string, url = `https://cdn/${clipKey}.mp4`) => ({ clipKey, url })
const loops = (...names: string[]) => names.map((n) => clip(`${n}_loop`))

function engineWith(clips: unknown[], rules: unknown = {}): BehaviorEngine {
  const e = new BehaviorEngine()
  e.setProfile(clips, rules)
  return e
}

const urls = (r: BehaviorResult | null) => r?.playlist.map((p) => `${p.url.replace(/^https:\/\/cdn\/|\.mp4$/g, '')}${p.loop ? '*' : ''}`)

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('positiveNumber', () => {
  it('reads numbers and numeric texts above zero, else the fallback', () => {
    const cases: [unknown, number][] = [
      [5, 5],
      [0.5, 0.5],
      ['120000', 120000],
      [' 42 ', 42],
      [0, 9],
      [-3, 9],
      ['', 9],
      ['abc', 9],
      [Infinity, 9],
      [NaN, 9],
      [true, 9],
      [null, 9],
      [undefined, 9],
    ]
    for (const [value, want] of cases) expect(positiveNumber(value, 9), String(value)).toBe(want)
  })
})

describe('buildClipIndex', () => {
  it('reads loops, bare names and transitions with aliases; the first clip wins', () => {
    const index = buildClipIndex([
      clip('Walk_Loop_2', 'u1'),
      clip('walk_loop', 'u2'),
      clip('sit_to_walk_1', 'u3'),
      clip('groom_loop_slow', 'u4'),
      clip('run_3', 'u5'),
      clip('walk_2_3', 'u6'),
      clip('walk-fast_loop', 'u7'),
      { action: 'eat_loop', url: ' u8 ' },
      { clipKey: '', action: 'jump_loop', url: 'u9' },
      { clipKey: null, action: 'sleep', url: 'u10' },
      { clipKey: 'seat_loop', url: '  ' },
      clip('sit_to_walk', 'u11'),
    ])
    expect([...index.loops]).toEqual([
      ['walk', 'u1'],
      ['grooming', 'u4'],
      ['run', 'u5'],
      ['eat', 'u8'],
      ['sleep', 'u10'],
    ])
    expect([...index.edges]).toEqual([['seat>walk', 'u3']])
    expect([...index.adjacency.get('seat')!]).toEqual(['walk'])
  })

  it('fails on clips of the wrong kind and indexes nothing from a text', () => {
    expect(() => buildClipIndex({})).toThrow()
    expect(() => buildClipIndex([{ url: 5, clipKey: 'walk' }])).toThrow()
    expect(() => buildClipIndex([{ url: 'u', clipKey: 3 }])).toThrow()
    expect(buildClipIndex('walk').loops.size).toBe(0)
    expect(buildClipIndex(null).loops.size).toBe(0)
  })
})

describe('normalizeRules', () => {
  it('turns on with an object unless enabled is the boolean false', () => {
    expect(normalizeRules(undefined).enabled).toBe(false)
    expect(normalizeRules(null).enabled).toBe(false)
    expect(normalizeRules({}).enabled).toBe(true)
    expect(normalizeRules({ enabled: 'false' }).enabled).toBe(true)
    expect(normalizeRules({ enabled: false }).enabled).toBe(false)
  })

  it('reads numbers with their defaults and keeps good map entries', () => {
    const r = normalizeRules({
      intenseBudgetMs: '120000',
      cooldownMs: 0,
      restGroomMs: -1,
      restSleepMs: 'x',
      maxTransitionHops: 3,
      loopThreshold: { jump: 3, walk: 0, run: 'x', seat: '2' },
      nextAction: { jump: ' walk ', run: '  ', seat: 5 },
    })
    expect(r).toMatchObject({
      intenseBudgetMs: 120000,
      cooldownMs: 30000,
      restGroomMs: 180000,
      restSleepMs: 480000,
      maxTransitionHops: 3,
      loopThreshold: { jump: 3, seat: 2 },
      nextAction: { jump: 'walk' },
    })
  })
})

describe('transitions', () => {
  const chain = [...loops('walk', 'run', 'jump'), clip('walk_to_run'), clip('run_to_jump')]

  it('keeps within the hop limit or cuts hard', () => {
    for (const [hops, want] of [
      [1, ['jump_loop*']],
      [2, ['walk_to_run', 'run_loop', 'run_to_jump', 'jump_loop*']],
      [1.5, ['walk_to_run', 'run_loop', 'run_to_jump', 'jump_loop*']],
    ] as const) {
      const e = engineWith(chain, { maxTransitionHops: hops })
      e.adoptCurrent('walk', 0)
      expect(urls(e.transitionTo('jump', 1, 'push')), `hops ${hops}`).toEqual(want)
    }
  })

  it('takes the shortest path, the earlier clip breaking ties', () => {
    const index = buildClipIndex([
      ...loops('walk', 'seat', 'eat', 'sleep'),
      clip('walk_to_eat'),
      clip('walk_to_seat'),
      clip('seat_to_sleep'),
      clip('eat_to_sleep'),
      clip('walk_to_sleep_x'),
    ])
    expect(findTransitionPath(index, 'walk', 'sleep', 2)).toEqual(['walk', 'eat', 'sleep'])
    expect(findTransitionPath(index, 'walk', 'walk', 0)).toEqual(['walk'])
    expect(findTransitionPath(index, 'walk', 'sleep', 0)).toBeNull()
    expect(findTransitionPath(index, 'sleep', 'walk', 2)).toBeNull()
  })

  it('plays a chain through an intermediate loop once, skipping one without a loop', () => {
    const e = engineWith([...loops('walk', 'sleep'), clip('walk_to_seat'), clip('seat_to_sleep')])
    e.adoptCurrent('walk', 0)
    expect(urls(e.onPush('sleep', 10))).toEqual(['walk_to_seat', 'seat_to_sleep', 'sleep_loop*'])
  })

  it('keeps the action when the target has no loop', () => {
    const e = engineWith(loops('walk'))
    e.adoptCurrent('walk', 0)
    expect(e.onPush('run', 10)).toBeNull()
    expect(e.action).toBe('walk')
    expect(console.warn).toHaveBeenCalledWith('[behavior] 无 run 的循环素材，保持当前动作')
  })
})

describe('onPush', () => {
  it('follows pushes with trimming, no lower-casing, and ignores empties', () => {
    const e = engineWith(loops('walk', 'run'))
    expect(e.onPush('  run ', 5)).toMatchObject({ action: 'run', reason: 'push' })
    expect(e.onPush('Run', 6)).toBeNull()
    expect(e.lastPushAt).toBe(6)
    expect(e.onPush('   ', 7)).toBeNull()
    expect(e.lastPushAt).toBe(6)
    expect(e.onPush('run', 8)).toBeNull()
  })

  it('does nothing but start a round while off', () => {
    const e = engineWith(loops('walk'), { enabled: false })
    e.groomedThisRound = true
    expect(e.onPush('walk', 50)).toBeNull()
    expect(e.lastPushAt).toBe(50)
    expect(e.groomedThisRound).toBe(false)
  })

  it('turns an intense push into walk during a cool-down', () => {
    const e = engineWith(loops('walk', 'run', 'jump', 'seat'))
    e.adoptCurrent('seat', 0)
    e.cooldownUntil = 30000
    expect(e.onPush('jump', 10000)).toMatchObject({ action: 'walk', reason: 'R3-cd' })
    expect(e.onPush('run', 20000)).toBeNull()
    expect(e.onPush('run', 30000)).toMatchObject({ action: 'run', reason: 'push' })
  })
})

describe('onLoopEnded', () => {
  it('sends an exhausted pet to seat only after the budget is passed', () => {
    const e = engineWith(loops('run', 'seat'))
    e.onPush('run', 0)
    expect(e.onLoopEnded(90000)).toBeNull()
    expect(e.onLoopEnded(90001)).toMatchObject({ action: 'seat', reason: 'R3' })
    expect(e.cooldownUntil).toBe(120001)
    expect(e.intenseAccumMs).toBe(0)
  })

  it('adds up intense time across a walk in between', () => {
    const e = engineWith(loops('run', 'walk', 'seat'))
    e.onPush('run', 0)
    e.onPush('walk', 50000)
    e.onPush('run', 60000)
    expect(e.intenseTotal(100000)).toBe(90000)
    expect(e.onLoopEnded(100001)).toMatchObject({ action: 'seat', reason: 'R3' })
  })

  it('keeps the cool-down and goes on to the threshold without a seat loop', () => {
    const e = engineWith(loops('run', 'walk'), { loopThreshold: { run: 1 }, nextAction: { run: 'walk' } })
    e.onPush('run', 0)
    expect(e.onLoopEnded(100000)).toMatchObject({ action: 'walk', reason: 'A:run' })
    expect(e.cooldownUntil).toBe(130000)
  })

  it('chains jump2 through the jump rules after the threshold', () => {
    const e = engineWith(loops('walk', 'jump2'), { loopThreshold: { jump: 3 }, nextAction: { jump: 'walk' } })
    e.onPush('jump2', 0)
    expect(e.onLoopEnded(1000)).toBeNull()
    expect(e.onLoopEnded(2000)).toBeNull()
    expect(e.onLoopEnded(3000)).toMatchObject({ action: 'walk', reason: 'A:jump2' })
  })

  it('starts a cool-down when the next action rests', () => {
    const e = engineWith(loops('walk', 'seat'), { loopThreshold: { walk: 2 }, nextAction: { walk: 'seat' } })
    e.onPush('walk', 0)
    e.onLoopEnded(1)
    expect(e.onLoopEnded(2)).toMatchObject({ action: 'seat', reason: 'A:walk' })
    expect(e.cooldownUntil).toBe(30002)
  })

  it('does nothing while off or without an action', () => {
    expect(engineWith(loops('walk'), { enabled: false }).onLoopEnded(1)).toBeNull()
    expect(engineWith(loops('walk')).onLoopEnded(1)).toBeNull()
  })
})

describe('onTick', () => {
  it('grooms once a round, then sleeps, by the time since the last push', () => {
    const e = engineWith(loops('seat', 'grooming', 'sleep'), { nextAction: { grooming: 'seat' }, loopThreshold: { grooming: 1 } })
    const t = 1_000_000
    e.onPush('seat', t)
    const steps: [number, string | null][] = [
      [t + 179999, null],
      [t + 180000, 'grooming:A6'],
    ]
    for (const [now, want] of steps) {
      const r = e.onTick(now)
      expect(r ? `${r.action}:${r.reason}` : null, String(now - t)).toBe(want)
    }
    expect(e.onLoopEnded(t + 200000)).toMatchObject({ action: 'seat' })
    expect(e.onTick(t + 300000)).toBeNull()
    expect(e.onTick(t + 480000)).toMatchObject({ action: 'sleep', reason: 'A7' })
    expect(e.onTick(t + 600000)).toBeNull()
  })

  it('leaves a pet that does not rest alone', () => {
    const e = engineWith(loops('walk', 'sleep'))
    e.onPush('walk', 0)
    expect(e.onTick(10_000_000)).toBeNull()
  })

  it('uses up the round even without a grooming loop', () => {
    const e = engineWith(loops('seat'))
    e.onPush('seat', 0)
    expect(e.onTick(180000)).toBeNull()
    expect(e.groomedThisRound).toBe(true)
  })
})

describe('nextCycleAction', () => {
  it('cycles the double-click order, then the others, skipping idle', () => {
    const e = engineWith(loops('dance', 'walk', 'idle', 'eat'))
    const seen: (string | null)[] = []
    for (let i = 0; i < 4; i++) {
      const a = nextCycleAction(e)
      seen.push(a)
      e.adoptCurrent(a!, i)
    }
    expect(seen).toEqual(['walk', 'eat', 'dance', 'walk'])
    e.adoptCurrent('idle', 9)
    expect(nextCycleAction(e)).toBe('walk')
  })

  it('has nothing to offer with one current action', () => {
    const e = engineWith(loops('walk'))
    e.adoptCurrent('walk', 0)
    expect(nextCycleAction(e)).toBeNull()
  })
})

describe('state operations', () => {
  it('reset and adoptCurrent set what they name and keep the rest', () => {
    const e = engineWith(loops('run', 'seat'))
    e.onPush('run', 0)
    e.cooldownUntil = 99
    e.groomedThisRound = true
    e.adoptCurrent('jump', 500)
    expect(e).toMatchObject({ currentAction: 'jump', loopCount: 0, intenseSinceAt: 500, lastPushAt: 500, cooldownUntil: 99, groomedThisRound: true })
    e.reset(700)
    expect(e).toMatchObject({ currentAction: null, loopCount: 0, intenseAccumMs: 0, intenseSinceAt: null, cooldownUntil: 0, lastPushAt: 700, groomedThisRound: false })
    expect(e.enabled).toBe(true)
  })
})
