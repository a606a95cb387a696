// The settings record in "settings.json" that the pages share with the native side.

export interface TransparencySettings {
  version: number
  enabled: boolean
  autoKey: boolean
  keyColor: string
  tolerance: number
  softness: number
  centerGuard: number
  [key: string]: unknown
}

export type EnvName = 'dev' | 'test' | 'prod'
export type LocaleSetting = 'system' | 'zh' | 'en'

export interface AppSettings {
  autostart: boolean
  locale: LocaleSetting
  env: EnvName
  alwaysOnTop: boolean
  scale: number
  opacity: number
  transparency: TransparencySettings
}

export const TRANSPARENCY_SCHEMA_VERSION = 5
export const SCALE_MIN = 1
export const SCALE_MAX = 5
export const OPACITY_MIN = 0.1
export const OPACITY_MAX = 1

export const DEFAULT_TRANSPARENCY: Readonly<TransparencySettings> = Object.freeze({
  version: TRANSPARENCY_SCHEMA_VERSION,
  enabled: true,
  autoKey: true,
  keyColor: '#ffffff',
  tolerance: 0.07,
  softness: 0.145,
  centerGuard: 0.25,
})

export const DEFAULT_SETTINGS: Readonly<AppSettings> = Object.freeze({
  autostart: false,
  locale: 'system',
  env: 'prod',
  alwaysOnTop: true,
  scale: 2,
  opacity: 1,
  transparency: DEFAULT_TRANSPARENCY,
})

export function defaultSettings(): AppSettings {
  return { ...DEFAULT_SETTINGS, transparency: { ...DEFAULT_TRANSPARENCY } }
}

export const SETTINGS_FILE = 'settings.json'

export function isEnvName(v: unknown): v is EnvName {
  return v === 'dev' || v === 'test' || v === 'prod'
}

export function isLocaleSetting(v: unknown): v is LocaleSetting {
  return v === 'system' || v === 'zh' || v === 'en'
}

export function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v))
}
