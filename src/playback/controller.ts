// Which clip the pet stage shows: the playlist, the first clip, the pushes and the engine.
import { computed, getCurrentScope, onScopeDispose, ref, watch, type Ref, type WatchStopHandle } from 'vue'
import { BehaviorEngine, nextCycleAction, type BehaviorResult, type PlaylistEntry } from '../behavior/engine'
import type { Invoke, Listen } from '../platform/commands'
import { failureText } from '../platform/failure'
import { startupStamp } from '../platform/startupStamps'
import { actionFromUrl } from './actionFromUrl'

export const SYS_TYPE = 'android'
export const TICK_MS = 5000
export const OFFLINE_NOTICE_MS = 4000

export interface PlaybackDeps {
  invoke: Invoke
  listen: Listen
  now?: () => number
  engine?: BehaviorEngine
}

export interface PlaybackInputs {
  env: Ref<string | undefined | null>
  petId: Ref<number | null>
  ready: Promise<unknown>
}

const STATUSES = new Set(['connected', 'connecting', 'disconnected', 'stopped'])

function nonEmpty(v: unknown): v is string {
  return typeof v === 'string' && v.trim() !== ''
}

/**
 * The offline notice: shown 4 s after the connection was lost, unless it came back meanwhile;
 * never before the first "connected", and hidden at once by "stopped".
 */
function createOfflineNotice(lastStatus: () => string) {
  const shown = ref(false)
  let wasConnected = false
  let timer: ReturnType<typeof setTimeout> | undefined

  function cancel(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function follow(status: string): void {
    if (status === 'connected') wasConnected = true
    if (status === 'connected' || status === 'stopped') {
      cancel()
      shown.value = false
      return
    }
    if (!wasConnected) {
      shown.value = false
      return
    }
    if (timer === undefined && !shown.value) {
      timer = setTimeout(() => {
        timer = undefined
        const last = lastStatus()
        if (last !== 'connected' && last !== 'stopped') shown.value = true
      }, OFFLINE_NOTICE_MS)
    }
  }

  return { shown, follow, cancel }
}

interface FirstClipHost {
  petId: Ref<number | null>
  ready: Promise<unknown>
  env: () => string
  invoke: Invoke
  playlistGeneration: () => number
  petChangeGeneration: () => number
  stopped: () => boolean
  /** The answer, when it still counts: it becomes the playlist. */
  play: (url: string) => void
}

/**
 * The first-clip query: never two at once; a request that comes while one runs is noted and
 * served by one more query after it, however many came.
 */
function createFirstClipLoader(host: FirstClipHost): () => Promise<void> {
  let inFlight = false
  let again = false

  async function load(): Promise<void> {
    const asked = host.petId.value
    if (asked === null || asked <= 0) return
    if (inFlight) {
      again = true
      return
    }
    inFlight = true
    // Taken before the wait, so that a push during the wait also counts as newer than the answer.
    const startGeneration = host.playlistGeneration()
    try {
      await host.ready
      again = false
      // A request noted during the wait is served by this query, so it asks for the pet that is
      // current now: a pet chosen meanwhile would otherwise never get its first clip.
      const pet = host.petId.value
      if (pet === null || pet <= 0) return
      // A change of pet during the wait starts afresh: only playlists set since then count.
      const generation = Math.max(startGeneration, host.petChangeGeneration())
      try {
        const url = await host.invoke('get_latest_pet_video', { env: host.env(), petId: pet, sysType: SYS_TYPE })
        startupStamp('first-clip answer')
        // A playlist set while the query ran (a push, the engine) is newer than this answer.
        if (nonEmpty(url) && host.petId.value === pet && host.playlistGeneration() === generation && !host.stopped()) {
          host.play(url)
        }
      } catch (e) {
        console.warn('fetch initial pet frame:', failureText(e))
      }
    } finally {
      inFlight = false
      if (again) {
        again = false
        void load()
      }
    }
  }

  return load
}

export function createPetPlayback(inputs: PlaybackInputs, deps: PlaybackDeps) {
  const now = deps.now ?? (() => Date.now())
  const engine = deps.engine ?? new BehaviorEngine()
  const playlist = ref<PlaylistEntry[]>([])
  const index = ref(0)
  const currentVideoUrl = ref('')
  const nextVideoUrl = ref('')
  /** Raised to have the stage play the shown clip again from its start. */
  const restartToken = ref(0)
  let engineOn = false
  let lastStatus = 'disconnected'
  const notice = createOfflineNotice(() => lastStatus)
  /** Raised by every new playlist, so that a first-clip answer older than it can be told apart. */
  let playlistGeneration = 0
  /** playlistGeneration as the last change of pet left it. */
  let petChangeGeneration = 0
  let tick: ReturnType<typeof setInterval> | undefined
  const unlisteners: (() => void)[] = []
  let stopWatch: WatchStopHandle | undefined
  let stopped = false

  const loopCurrent = computed(() => {
    const entry = playlist.value[index.value]
    if (!entry) return true
    return entry.loop || index.value >= playlist.value.length - 1
  })

  const env = () => inputs.env.value || 'prod'

  function queueNext(url: string | undefined | null): void {
    if (!nonEmpty(url)) return
    if (url === currentVideoUrl.value) {
      // The clip on show is wanted again; another clip still loading would take its place.
      nextVideoUrl.value = ''
      return
    }
    if (url === nextVideoUrl.value) return
    nextVideoUrl.value = url
  }

  function setPlaylist(entries: PlaylistEntry[]): void {
    playlistGeneration += 1
    playlist.value = entries
    index.value = 0
    queueNext(entries[0]?.url)
  }

  function applyBehaviorResult(result: BehaviorResult | null): boolean {
    if (!result || result.playlist.length === 0) return false
    console.info(`[behavior] → ${result.action}（${result.reason}）${result.playlist.length} 段`)
    setPlaylist(result.playlist)
    return true
  }

  function onPush(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return
    const p = payload as Record<string, unknown>
    if (!nonEmpty(p.url)) return
    const pet = inputs.petId.value
    if (pet === null) return
    if (typeof p.petId === 'number' && p.petId !== 0 && p.petId !== pet) return
    // White space counts as an action here; the engine trims it and then does nothing.
    if (engineOn && typeof p.action === 'string' && p.action !== '') {
      applyBehaviorResult(engine.onPush(p.action, now()))
      return
    }
    let entries: PlaylistEntry[]
    if (Array.isArray(p.playlist) && p.playlist.length > 0) {
      entries = p.playlist
        .filter((e): e is Record<string, unknown> => typeof e === 'object' && e !== null && nonEmpty(e.url))
        .map((e) => ({ url: e.url as string, loop: e.loop === true }))
    } else {
      entries = [{ url: p.url, loop: true }]
    }
    if (entries.length > 0) setPlaylist(entries)
  }

  function onSegmentEnded(url?: string): void {
    const list = playlist.value
    if (list.length === 0) return
    const entry = list[index.value]
    if (url && entry && url !== entry.url) return
    if (index.value < list.length - 1) {
      index.value += 1
      const next = list[index.value]!.url
      // The same clip twice in a row: nothing new would load, and a finished clip that does not
      // loop would hold its last frame for good, so play it again from its start instead.
      queueNext(next)
      if (next === currentVideoUrl.value) restartToken.value += 1
      return
    }
    if (engineOn) applyBehaviorResult(engine.onLoopEnded(now()))
  }

  function confirmVideoReady(url: string): void {
    if (!url || !playlist.value.some((e) => e.url === url)) return
    currentVideoUrl.value = url
    if (nextVideoUrl.value === url) nextVideoUrl.value = ''
  }

  /**
   * The stage could not load this clip. It no longer counts as queued, so that the next change into
   * "connected" asks for the first clip again and a push of the same clip loads it.
   */
  function loadFailed(url: string): void {
    if (url && nextVideoUrl.value === url) nextVideoUrl.value = ''
  }

  function handleWsStatus(status: unknown): void {
    if (typeof status !== 'string' || !STATUSES.has(status)) return
    const changed = status !== lastStatus
    lastStatus = status
    notice.follow(status)
    if (status === 'connected' && changed) {
      void loadBehaviorProfile()
      if (!currentVideoUrl.value && !nextVideoUrl.value) void loadFirstClip()
    }
  }

  const loadFirstClip = createFirstClipLoader({
    petId: inputs.petId,
    ready: inputs.ready,
    env,
    invoke: deps.invoke,
    playlistGeneration: () => playlistGeneration,
    petChangeGeneration: () => petChangeGeneration,
    stopped: () => stopped,
    play(url) {
      setPlaylist([{ url, loop: true }])
      const action = actionFromUrl(url)
      if (action) engine.adoptCurrent(action, now())
    },
  })

  async function loadBehaviorProfile(): Promise<void> {
    const pet = inputs.petId.value
    if (pet === null || pet <= 0) return
    await inputs.ready
    try {
      const profile = await deps.invoke('get_pet_behavior_profile', { env: env(), petId: pet })
      if (inputs.petId.value !== pet) return
      if (profile === null || profile === undefined) {
        engineOn = false
        return
      }
      const p = profile as Record<string, unknown>
      const clips = p.clips ?? []
      engine.setProfile(clips, p.rules ?? undefined)
      engineOn = engine.enabled
      const count = Array.isArray(clips) ? clips.length : 0
      console.info(`[behavior] petId=${pet} clips=${count} 引擎=${engineOn ? '启用' : '关闭'}`)
    } catch (e) {
      if (inputs.petId.value !== pet) return
      engineOn = false
      console.warn('[behavior] 取行为配置失败，按关闭处理:', failureText(e))
    }
  }

  function onPetChanged(): void {
    currentVideoUrl.value = ''
    nextVideoUrl.value = ''
    playlist.value = []
    index.value = 0
    playlistGeneration += 1
    petChangeGeneration = playlistGeneration
    engine.reset(now())
    engine.setProfile(undefined, undefined)
    engineOn = false
    void loadBehaviorProfile()
    void loadFirstClip()
  }

  function cycleAction(): boolean {
    if (!engineOn) return false
    const picked = nextCycleAction(engine)
    if (picked === null) return false
    const before = engine.action
    const result = engine.onPush(picked, now())
    console.info(`[behavior] 双击切换 ${before ?? '(无)'} → ${result?.action ?? picked}`)
    return applyBehaviorResult(result)
  }

  async function start(): Promise<void> {
    stopWatch = watch(inputs.petId, (a, b) => {
      if (a !== b) onPetChanged()
    })
    unlisteners.push(await deps.listen('pet-ws-video', (e) => onPush(e.payload)))
    unlisteners.push(
      await deps.listen('pet-ws-status', (e) => handleWsStatus(e.payload?.status)),
    )
    if (stopped) return stop()
    tick = setInterval(() => {
      if (engineOn) applyBehaviorResult(engine.onTick(now()))
    }, TICK_MS)
    await inputs.ready
    try {
      const s = await deps.invoke('ws_status')
      handleWsStatus(s?.status)
    } catch {
      // No status yet: the channel's events will tell.
    }
    if (lastStatus === 'connected') void loadFirstClip()
  }

  function stop(): void {
    stopped = true
    notice.cancel()
    if (tick !== undefined) clearInterval(tick)
    tick = undefined
    for (const off of unlisteners.splice(0)) off()
    stopWatch?.()
  }
  // Made inside a component or any effect scope: ends with it.
  if (getCurrentScope()) onScopeDispose(stop)

  return {
    currentVideoUrl,
    nextVideoUrl,
    loopCurrent,
    restartToken,
    showOfflineNotice: notice.shown,
    playlist,
    index,
    engine,
    onSegmentEnded,
    confirmVideoReady,
    loadFailed,
    cycleAction,
    handleWsStatus,
    loadFirstClip,
    loadBehaviorProfile,
    engineOn: () => engineOn,
    start,
    stop,
  }
}

export type PetPlayback = ReturnType<typeof createPetPlayback>
