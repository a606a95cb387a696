// The client-side behaviour: which action the pet moves to, and the clips that lead there.
// Pure logic: every time comes from the caller.

export interface PlaylistEntry {
  url: string
  loop: boolean
}

export interface BehaviorRules {
  enabled: boolean
  intenseBudgetMs: number
  cooldownMs: number
  restGroomMs: number
  restSleepMs: number
  maxTransitionHops: number
  loopThreshold: Record<string, number>
  nextAction: Record<string, string>
}

export interface BehaviorClip {
  url?: unknown
  clipKey?: unknown
  action?: unknown
}

export interface BehaviorProfile {
  clips?: unknown
  rules?: unknown
}

export interface BehaviorResult {
  action: string
  playlist: PlaylistEntry[]
  reason: string
}

export interface TransitionPlan {
  playlist: PlaylistEntry[]
  hardCut: boolean
}

export interface ClipIndex {
  loops: Map<string, string>
  edges: Map<string, string>
  adjacency: Map<string, Set<string>>
}

export const DEFAULT_BEHAVIOR_RULES: Readonly<BehaviorRules> = Object.freeze({
  enabled: false,
  intenseBudgetMs: 90000,
  cooldownMs: 30000,
  restGroomMs: 180000,
  restSleepMs: 480000,
  maxTransitionHops: 2,
  loopThreshold: Object.freeze({}) as Record<string, number>,
  nextAction: Object.freeze({}) as Record<string, string>,
})

export const INTENSE_ACTIONS: ReadonlySet<string> = new Set(['run', 'jump', 'jump2'])
export const REST_ACTIONS: ReadonlySet<string> = new Set(['seat', 'sleep', 'idle'])
export const ACTION_ALIASES: Readonly<Record<string, string>> = Object.freeze({ sit: 'seat', groom: 'grooming' })
export const RULE_ALIASES: Readonly<Record<string, string>> = Object.freeze({ jump2: 'jump' })
export const DOUBLE_CLICK_ORDER = ['walk', 'run', 'jump', 'eat', 'grooming', 'seat', 'sleep'] as const

// The reasons a rule gives its result, as the console lines name them.
/** R3: the intense budget has run out, and the pet sits down. */
const REASON_BUDGET = 'R3'
/** R3-cd: an intense push came during a cool-down and became walk. */
const REASON_COOLDOWN = 'R3-cd'
/** A6: a resting pet has had no push for `restGroomMs`, and grooms (once a round). */
const REASON_GROOM = 'A6'
/** A7: a resting pet has had no push for `restSleepMs`, and falls asleep. */
const REASON_SLEEP = 'A7'

export function aliasAction(name: string): string {
  return Object.hasOwn(ACTION_ALIASES, name) ? ACTION_ALIASES[name]! : name
}

function aliasRule(name: string): string {
  return Object.hasOwn(RULE_ALIASES, name) ? RULE_ALIASES[name]! : name
}

export const isIntense = (action: string | null | undefined): boolean => !!action && INTENSE_ACTIONS.has(action)
export const isRest = (action: string | null | undefined): boolean => !!action && REST_ACTIONS.has(action)

/** A number, or a text read as one; finite and above 0, else the fallback. */
export function positiveNumber(value: unknown, fallback: number): number {
  let number: number
  if (typeof value === 'number') number = value
  else if (typeof value === 'string') number = Number(value)
  else return fallback
  return Number.isFinite(number) && number > 0 ? number : fallback
}

/** Trimmed, lower case, without one trailing "_<digits>". */
export function normalizeClipKey(key: string): string {
  return key.trim().toLowerCase().replace(/_\d+$/, '')
}

const TRANSITION_KEY = /^([a-z0-9]+)_to_([a-z0-9]+)$/
const LOOP_KEY = /^([a-z0-9]+)_loop(?:$|_)/
const BARE_KEY = /^[a-z0-9]+$/

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function emptyClipIndex(): ClipIndex {
  return { loops: new Map(), edges: new Map(), adjacency: new Map() }
}

/** Builds the catalogue; throws on a clips value or a clip field of the wrong kind. */
export function buildClipIndex(clips: unknown): ClipIndex {
  const index = emptyClipIndex()
  if (clips === undefined || clips === null || typeof clips === 'string') return index
  if (!Array.isArray(clips)) throw new TypeError('clips is neither a list nor a text')
  for (const clip of clips) {
    if (!isRecord(clip)) continue
    const { url, clipKey, action } = clip
    if (url !== undefined && url !== null && typeof url !== 'string') throw new TypeError('clip url is not a text')
    const rawKey = clipKey === undefined || clipKey === null ? action : clipKey
    if (rawKey !== undefined && rawKey !== null && typeof rawKey !== 'string')
      throw new TypeError('clip key is not a text')
    const clipUrl = typeof url === 'string' ? url.trim() : ''
    const trimmedKey = typeof rawKey === 'string' ? rawKey.trim() : ''
    if (!clipUrl || !trimmedKey) continue
    const key = normalizeClipKey(trimmedKey)
    let match: RegExpExecArray | null
    if ((match = TRANSITION_KEY.exec(key))) {
      const from = aliasAction(match[1]!)
      const to = aliasAction(match[2]!)
      const pair = `${from}>${to}`
      if (!index.edges.has(pair)) index.edges.set(pair, clipUrl)
      let set = index.adjacency.get(from)
      if (!set) index.adjacency.set(from, (set = new Set()))
      set.add(to)
    } else if ((match = LOOP_KEY.exec(key)) || BARE_KEY.test(key)) {
      const name = aliasAction(match ? match[1]! : key)
      if (!index.loops.has(name)) index.loops.set(name, clipUrl)
    }
  }
  return index
}

export function normalizeRules(rules: unknown): BehaviorRules {
  if (!isRecord(rules)) return { ...DEFAULT_BEHAVIOR_RULES, loopThreshold: {}, nextAction: {} }
  const defaults = DEFAULT_BEHAVIOR_RULES
  const loopThreshold: Record<string, number> = {}
  if (isRecord(rules.loopThreshold)) {
    for (const [action, value] of Object.entries(rules.loopThreshold)) {
      const passes = positiveNumber(value, 0)
      if (passes > 0) loopThreshold[action] = passes
    }
  }
  const nextAction: Record<string, string> = {}
  if (isRecord(rules.nextAction)) {
    for (const [action, value] of Object.entries(rules.nextAction)) {
      if (typeof value === 'string' && value.trim()) nextAction[action] = value.trim()
    }
  }
  return {
    enabled: rules.enabled !== false,
    intenseBudgetMs: positiveNumber(rules.intenseBudgetMs, defaults.intenseBudgetMs),
    cooldownMs: positiveNumber(rules.cooldownMs, defaults.cooldownMs),
    restGroomMs: positiveNumber(rules.restGroomMs, defaults.restGroomMs),
    restSleepMs: positiveNumber(rules.restSleepMs, defaults.restSleepMs),
    maxTransitionHops: positiveNumber(rules.maxTransitionHops, defaults.maxTransitionHops),
    loopThreshold,
    nextAction,
  }
}

/** Breadth-first: the fewest transitions, at most maxHops, the profile's clip order breaking ties. */
export function findTransitionPath(index: ClipIndex, from: string, to: string, maxHops: number): string[] | null {
  if (from === to) return [from]
  if (maxHops < 1) return null
  const queue: string[][] = [[from]]
  const seen = new Set([from])
  while (queue.length > 0) {
    const path = queue.shift()!
    if (path.length - 1 >= maxHops) continue
    for (const next of index.adjacency.get(path[path.length - 1]!) ?? []) {
      if (next === to) return [...path, next]
      if (!seen.has(next)) {
        seen.add(next)
        queue.push([...path, next])
      }
    }
  }
  return null
}

export function planTransition(
  index: ClipIndex,
  current: string | null,
  target: string,
  maxHops: number,
): TransitionPlan | null {
  const targetLoop = index.loops.get(target)
  if (targetLoop === undefined) return null
  if (current === null || current === target) return { playlist: [{ url: targetLoop, loop: true }], hardCut: false }
  const path = findTransitionPath(index, current, target, maxHops)
  if (!path) return { playlist: [{ url: targetLoop, loop: true }], hardCut: true }
  const playlist: PlaylistEntry[] = []
  for (let hop = 1; hop < path.length; hop++) {
    const from = path[hop - 1]!
    const to = path[hop]!
    playlist.push({ url: index.edges.get(`${from}>${to}`)!, loop: false })
    const loop = index.loops.get(to)
    if (to !== target && loop !== undefined) playlist.push({ url: loop, loop: false })
  }
  playlist.push({ url: targetLoop, loop: true })
  return { playlist, hardCut: false }
}

function fill(template: string, ...values: string[]): string {
  let next = 0
  return template.replace(/%s/g, () => values[next++] ?? '')
}

export class BehaviorEngine {
  index: ClipIndex = emptyClipIndex()
  config: BehaviorRules = normalizeRules(undefined)
  currentAction: string | null = null
  loopCount = 0
  intenseAccumMs = 0
  intenseSinceAt: number | null = null
  cooldownUntil = 0
  lastPushAt = 0
  groomedThisRound = false

  /** Throws when the clips are of the wrong kind; the state stays as it was then. */
  setProfile(clips: unknown, rules: unknown): void {
    const index = buildClipIndex(clips)
    this.index = index
    this.config = normalizeRules(rules)
  }

  get enabled(): boolean {
    return this.config.enabled
  }

  get action(): string | null {
    return this.currentAction
  }

  get availableActions(): string[] {
    return [...this.index.loops.keys()].filter((action) => action !== 'idle')
  }

  reset(now: number): void {
    this.currentAction = null
    this.loopCount = 0
    this.intenseAccumMs = 0
    this.intenseSinceAt = null
    this.cooldownUntil = 0
    this.lastPushAt = now
    this.groomedThisRound = false
  }

  adoptCurrent(action: string, now: number): void {
    this.currentAction = action
    this.loopCount = 0
    this.intenseSinceAt = isIntense(action) ? now : null
    this.lastPushAt = now
  }

  intenseTotal(now: number): number {
    return this.intenseAccumMs + (this.intenseSinceAt !== null ? Math.max(0, now - this.intenseSinceAt) : 0)
  }

  transitionTo(target: string, now: number, reason: string): BehaviorResult | null {
    const plan = planTransition(this.index, this.currentAction, target, this.config.maxTransitionHops)
    if (!plan) {
      console.warn(fill('[behavior] 无 %s 的循环素材，保持当前动作', target))
      return null
    }
    if (plan.hardCut) console.info(fill('[behavior] %s → %s 无可用过渡，硬切', this.currentAction ?? '', target))
    if (isIntense(this.currentAction) && this.intenseSinceAt !== null)
      this.intenseAccumMs += Math.max(0, now - this.intenseSinceAt)
    this.intenseSinceAt = isIntense(target) ? now : null
    if (isRest(target)) this.intenseAccumMs = 0
    this.currentAction = target
    this.loopCount = 0
    return { action: target, playlist: plan.playlist, reason }
  }

  onPush(pushed: string | null | undefined, now: number): BehaviorResult | null {
    let action = (pushed ?? '').trim()
    if (!action) return null
    this.lastPushAt = now
    this.groomedThisRound = false
    if (!this.enabled) return null
    let reason = 'push'
    if (now < this.cooldownUntil && isIntense(action)) {
      action = 'walk'
      reason = REASON_COOLDOWN
    }
    if (action === this.currentAction) return null
    return this.transitionTo(action, now, reason)
  }

  onLoopEnded(now: number): BehaviorResult | null {
    if (!this.enabled || this.currentAction === null) return null
    this.loopCount += 1
    const current = this.currentAction
    const rules = this.config
    if (isIntense(current) && this.intenseTotal(now) > rules.intenseBudgetMs) {
      this.cooldownUntil = now + rules.cooldownMs
      const seated = this.transitionTo('seat', now, REASON_BUDGET)
      if (seated) return seated
    }
    const ruleName = aliasRule(current)
    const threshold = Object.hasOwn(rules.loopThreshold, ruleName)
      ? rules.loopThreshold[ruleName]
      : Object.hasOwn(rules.loopThreshold, current)
        ? rules.loopThreshold[current]
        : undefined
    const next = Object.hasOwn(rules.nextAction, ruleName)
      ? rules.nextAction[ruleName]
      : Object.hasOwn(rules.nextAction, current)
        ? rules.nextAction[current]
        : undefined
    if (threshold !== undefined && next !== undefined && this.loopCount >= threshold) {
      if (isRest(next)) this.cooldownUntil = now + rules.cooldownMs
      return this.transitionTo(next, now, `A:${current}`)
    }
    return null
  }

  onTick(now: number): BehaviorResult | null {
    if (!this.enabled || this.currentAction === null || !isRest(this.currentAction)) return null
    const idle = now - this.lastPushAt
    if (idle >= this.config.restSleepMs && this.currentAction !== 'sleep')
      return this.transitionTo('sleep', now, REASON_SLEEP)
    if (idle >= this.config.restGroomMs && !this.groomedThisRound && this.currentAction !== 'sleep') {
      this.groomedThisRound = true
      return this.transitionTo('grooming', now, REASON_GROOM)
    }
    return null
  }
}

/** The action a double click moves to, or null. */
export function nextCycleAction(engine: BehaviorEngine): string | null {
  const available = engine.availableActions
  const ordered: string[] = DOUBLE_CLICK_ORDER.filter((action) => available.includes(action))
  for (const action of available) if (!ordered.includes(action)) ordered.push(action)
  if (ordered.length === 0) return null
  const at = engine.currentAction === null ? -1 : ordered.indexOf(engine.currentAction)
  const pick = at < 0 ? ordered[0]! : ordered[(at + 1) % ordered.length]!
  return pick === engine.currentAction ? null : pick
}
