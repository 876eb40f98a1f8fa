import { createI18n } from 'vue-i18n'

import en from '../locales/en.json'
import { loadCatalogue } from '../locales/index'
import { localeDir } from './locales'

/** One, few, many for Russian; with fewer than three forms, one or other. */
export function russianPlural(choice: number, forms: number): number {
  const n = Math.abs(choice)
  if (forms < 3) return n === 1 ? 0 : 1
  const mod10 = n % 10
  const mod100 = n % 100
  if (mod10 === 1 && mod100 !== 11) return 0
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return 1
  return 2
}

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: { en } as Record<string, typeof en>,
  pluralRules: { ru: russianPlural },
  missingWarn: false,
  fallbackWarn: false,
})

const loaded = new Set(['en'])
let sequence = 0

/**
 * Loads a locale's catalogue once and switches to it, with the page's language and direction.
 * The latest call wins: a call overtaken by a later one changes nothing. A catalogue that cannot
 * be loaded leaves everything as it was.
 */
export async function setLocale(code: string): Promise<void> {
  const mine = ++sequence
  if (!loaded.has(code)) {
    let messages
    try {
      messages = await loadCatalogue(code)
    } catch {
      return
    }
    i18n.global.setLocaleMessage(code, messages as typeof en)
    loaded.add(code)
  }
  if (mine !== sequence) return
  i18n.global.locale.value = code
  document.documentElement.lang = code
  document.documentElement.dir = localeDir(code)
}

export function currentLocale(): string {
  return i18n.global.locale.value
}
