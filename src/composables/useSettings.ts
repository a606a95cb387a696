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
    const autostart = await store.get('autostart')
    if (typeof autostart === 'boolean') settings.autostart = autostart
    const locale = await store.get('locale')
    if (isLocaleSetting(locale)) settings.locale = locale
    setLocaleChoice(settings.locale)
    let appEnv: unknown
    try {
      appEnv = await invoke('get_app_env')
    } catch {
      appEnv = 'prod'
    }
    buildEnv.value = appEnv === 'dev' || appEnv === 'test' ? appEnv : 'prod'
    if (buildEnv.value === 'dev') {
      const env = await store.get('env')
      settings.env = isEnvName(env) ? env : 'dev'
    } else {
      settings.env = buildEnv.value
    }
    const top = await store.get('alwaysOnTop')
    if (typeof top === 'boolean') settings.alwaysOnTop = top
    const scale = await store.get('scale')
    if (typeof scale === 'number' && scale >= SCALE_MIN && scale <= SCALE_MAX) settings.scale = scale
    const opacity = await store.get('opacity')
    if (typeof opacity === 'number' && opacity > 0 && opacity <= 1) settings.opacity = opacity
    const tr = await store.get('transparency')
    if (typeof tr === 'object' && tr !== null) {
      if ((tr as Record<string, unknown>).version === TRANSPARENCY_SCHEMA_VERSION) {
        Object.assign(settings.transparency, tr)
      } else {
        // An older schema's values would key differently: start again from the defaults, quietly.
        settings.transparency = { ...DEFAULT_TRANSPARENCY }
        await store.set('transparency', { ...DEFAULT_TRANSPARENCY })
        await store.save()
      }
    }
  }

  async function saveKey<K extends keyof AppSettings>(key: K): Promise<void> {
    const store = await settingsStore()
    const value = settings[key]
    await store.set(key, typeof value === 'object' && value !== null ? { ...value } : value)
    await store.save()
    await emit(SETTINGS_CHANGED)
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

  async function setEnv(value: EnvName): Promise<void> {
    settings.env = value
    await saveKey('env')
  }

  async function setAlwaysOnTop(value: boolean): Promise<void> {
    settings.alwaysOnTop = value
    await saveKey('alwaysOnTop')
  }

  async function setScale(value: number): Promise<void> {
    settings.scale = clamp(value, SCALE_MIN, SCALE_MAX)
    await saveKey('scale')
  }

  async function setOpacity(value: number): Promise<void> {
    settings.opacity = clamp(value, OPACITY_MIN, OPACITY_MAX)
    await saveKey('opacity')
  }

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
