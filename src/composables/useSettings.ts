// The page's settings state: loaded from the store, saved key by key, reloaded on settings-changed.
import { computed, getCurrentInstance, onMounted, reactive, readonly, ref } from 'vue'
import { emit, failureText, invoke, startupStamp } from '../platform'
import {
  OPACITY_MAX,
  OPACITY_MIN,
  SCALE_MAX,
  SCALE_MIN,
  TRANSPARENCY_SCHEMA_VERSION,
  clamp,
  defaultSettings,
  isEnvName,
  isLocaleSetting,
  DEFAULT_TRANSPARENCY,
  type AppSettings,
  type EnvName,
  type LocaleSetting,
  type TransparencySettings,
} from './settings'
import { settingsStore } from './settingsStore'
import { useEventScope } from './useNativeEvent'
import { setLocaleChoice } from './useLocale'

export const SETTINGS_CHANGED = 'settings-changed'

/** How one key of the record is read from the store and written by a page. */
interface KeyRule<T> {
  /** The load's test: a stored value that fails it leaves the record's value as it was. */
  stored: (value: unknown) => value is T
  /** The setter's bound on a new value; without one the value is taken as given. */
  bound?: (value: T) => T
}

const isBoolean = (value: unknown): value is boolean => typeof value === 'boolean'

/** Every key of the record: what the load takes and what a setter writes. */
const SETTINGS_KEYS: { readonly [K in keyof AppSettings]: KeyRule<AppSettings[K]> } = {
  autostart: { stored: isBoolean },
  locale: { stored: isLocaleSetting },
  env: { stored: isEnvName },
  alwaysOnTop: { stored: isBoolean },
  scale: {
    stored: (value): value is number => typeof value === 'number' && value >= SCALE_MIN && value <= SCALE_MAX,
    bound: (value) => clamp(value, SCALE_MIN, SCALE_MAX),
  },
  // The load takes any opacity above 0; a setter writes 0.1 at the least.
  opacity: {
    stored: (value): value is number => typeof value === 'number' && value > 0 && value <= OPACITY_MAX,
    bound: (value) => clamp(value, OPACITY_MIN, OPACITY_MAX),
  },
  // Any object: its version then decides whether the load takes its keys.
  transparency: { stored: (value): value is TransparencySettings => typeof value === 'object' && value !== null },
}

/** The stored value when it passes its key's test, else undefined. */
function accepted<K extends keyof AppSettings>(key: K, stored: unknown): AppSettings[K] | undefined {
  return SETTINGS_KEYS[key].stored(stored) ? stored : undefined
}

export function createSettings() {
  const settings = reactive<AppSettings>(defaultSettings())
  const buildEnv = ref<EnvName>('prod')
  const canSwitchEnv = computed(() => buildEnv.value === 'dev')
  let resolveReady!: () => void
  const ready = new Promise<void>((r) => (resolveReady = r))
  // Made inside a component or any effect scope: ends with it. The listener comes after the
  // first load's awaits, which lose the calling scope.
  const events = useEventScope()
  let started = false

  async function reload(): Promise<void> {
    const store = await settingsStore()
    settings.autostart = accepted('autostart', await store.get('autostart')) ?? settings.autostart
    settings.locale = accepted('locale', await store.get('locale')) ?? settings.locale
    setLocaleChoice(settings.locale)
    let appEnv: unknown
    try {
      appEnv = await invoke('get_app_env')
    } catch {
      appEnv = 'prod'
    }
    buildEnv.value = appEnv === 'dev' || appEnv === 'test' ? appEnv : 'prod'
    settings.env = buildEnv.value === 'dev' ? (accepted('env', await store.get('env')) ?? 'dev') : buildEnv.value
    settings.alwaysOnTop = accepted('alwaysOnTop', await store.get('alwaysOnTop')) ?? settings.alwaysOnTop
    settings.scale = accepted('scale', await store.get('scale')) ?? settings.scale
    settings.opacity = accepted('opacity', await store.get('opacity')) ?? settings.opacity
    const transparency = accepted('transparency', await store.get('transparency'))
    if (transparency === undefined) return
    if (transparency.version === TRANSPARENCY_SCHEMA_VERSION) {
      Object.assign(settings.transparency, transparency)
    } else {
      // An older schema's values would key differently: start again from the defaults, quietly.
      settings.transparency = { ...DEFAULT_TRANSPARENCY }
      await store.set('transparency', { ...DEFAULT_TRANSPARENCY })
      await store.save()
    }
  }

  async function saveKey<K extends keyof AppSettings>(key: K): Promise<void> {
    const store = await settingsStore()
    const value = settings[key]
    await store.set(key, typeof value === 'object' && value !== null ? { ...value } : value)
    await store.save()
    await emit(SETTINGS_CHANGED)
  }

  /** Sets one key within its bound, then saves it. */
  async function setAndSave<K extends 'env' | 'alwaysOnTop' | 'scale' | 'opacity'>(
    key: K,
    value: AppSettings[K],
  ): Promise<void> {
    const bound = SETTINGS_KEYS[key].bound
    settings[key] = bound ? bound(value) : value
    await saveKey(key)
  }

  async function setAutostart(value: boolean): Promise<void> {
    settings.autostart = value
    await invoke('apply_settings', { autostart: value })
  }

  async function setLocale(value: LocaleSetting): Promise<void> {
    settings.locale = value
    setLocaleChoice(value)
    await invoke('set_locale', { locale: value })
  }

  const setEnv = (value: EnvName) => setAndSave('env', value)
  const setAlwaysOnTop = (value: boolean) => setAndSave('alwaysOnTop', value)
  const setScale = (value: number) => setAndSave('scale', value)
  const setOpacity = (value: number) => setAndSave('opacity', value)

  async function setTransparency(patch: Partial<TransparencySettings>): Promise<void> {
    Object.assign(settings.transparency, patch)
    await saveKey('transparency')
  }

  /** The view is mounted: first load, then follow settings-changed when that load worked. */
  async function start(): Promise<void> {
    if (started) return
    started = true
    let ok = true
    try {
      await reload()
    } catch (e) {
      ok = false
      console.warn('load settings failed:', failureText(e))
    }
    startupStamp('settings read')
    resolveReady()
    if (!ok) return
    await events.useNativeEvent(SETTINGS_CHANGED, () => {
      reload().catch((e) => console.warn('reload settings failed:', failureText(e)))
    })
  }

  return {
    settings,
    transparency: computed(() => settings.transparency as Readonly<TransparencySettings>),
    env: computed(() => settings.env),
    buildEnv: readonly(buildEnv),
    canSwitchEnv,
    ready,
    reload,
    setAutostart,
    setLocale,
    setEnv,
    setAlwaysOnTop,
    setScale,
    setOpacity,
    setTransparency,
    start,
    stop: events.stop,
  }
}

export type SettingsState = ReturnType<typeof createSettings>

/**
 * The settings state, started when the calling view is mounted (at once outside a component)
 * and stopped with the calling effect scope.
 */
export function useSettings(): SettingsState {
  const state = createSettings()
  if (getCurrentInstance()) onMounted(() => void state.start())
  else void state.start()
  return state
}
