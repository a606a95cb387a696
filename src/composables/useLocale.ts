// The page's interface language: a choice ("system", "zh", "en") and the locale it gives.
import { computed, ref } from 'vue'
import { messageTable, type Locale } from './messages'

export type LocaleChoice = 'system' | 'zh' | 'en'

const choice = ref<LocaleChoice>('system')

/** The web view's preferred language, "zh" when it begins with zh (any case), else "en". */
export function systemLocale(language: string | undefined = globalThis.navigator?.language): Locale {
  return (language || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en'
}

const locale = computed<Locale>(() => (choice.value === 'system' ? systemLocale() : choice.value))

export function setLocaleChoice(value: LocaleChoice): void {
  choice.value = value
}

export function t(key: string): string {
  // Own keys only: a key such as "constructor" would otherwise find the object's own machinery.
  const table = messageTable[locale.value]
  return Object.hasOwn(table, key) ? table[key]! : key
}

export function useLocale() {
  return { t, locale, choice, setLocaleChoice }
}
