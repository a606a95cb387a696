import { loadStore, type Store } from '../platform'
import { SETTINGS_FILE } from './settings'

let pending: Promise<Store> | undefined

/** The page's one handle to "settings.json"; a failed open stays failed for this page. */
export function settingsStore(): Promise<Store> {
  pending ??= loadStore(SETTINGS_FILE)
  return pending
}

/** Drops the handle (unit tests). */
export function forgetSettingsStore(): void {
  pending = undefined
}
