// How the settings page writes the values beside its sliders.

export const fixed = (digits: number) => (v: number) => Number(v).toFixed(digits)
export const formatScale = (v: number) => `${Number(v).toFixed(1)}×`
export const formatOpacity = (v: number) => `${Math.round(Number(v) * 100)}%`

import type { UpdateAnswer } from '../../platform/commands'

/** The line under the update buttons for an answer, in the language of the moment. */
export function updateMessageFor(answer: UpdateAnswer | null | undefined, t: (key: string) => string): string {
  if (answer?.hasUpdate !== true) return t('settings.upToDate')
  const head = `${t('settings.newVersion')} v${answer.latestVersion ?? ''}`
  return answer.notes ? `${head}\n${answer.notes}` : head
}
