export interface LocaleInfo {
  code: string
  name: string
  dir?: 'rtl'
}

/** The user-interface locales, in the order the language choice lists them. */
export const LOCALES: readonly LocaleInfo[] = [
  { code: 'en', name: 'English' },
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-TW', name: '繁體中文' },
  { code: 'es', name: 'Español' },
  { code: 'pt', name: 'Português' },
  { code: 'fr', name: 'Français' },
  { code: 'de', name: 'Deutsch' },
  { code: 'ru', name: 'Русский' },
  { code: 'ja', name: '日本語' },
  { code: 'ko', name: '한국어' },
  { code: 'ar', name: 'العربية', dir: 'rtl' },
  { code: 'id', name: 'Bahasa Indonesia' },
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'th', name: 'ไทย' },
  { code: 'tr', name: 'Türkçe' },
  { code: 'hi', name: 'हिन्दी' },
]

/** localStorage key of the user's chosen locale (written by the settings store). */
export const LOCALE_KEY = 'quvo.locale'

export function isSupportedLocale(value: unknown): value is string {
  return typeof value === 'string' && LOCALES.some((l) => l.code === value)
}

export function localeDir(code: string): 'ltr' | 'rtl' {
  return code === 'ar' ? 'rtl' : 'ltr'
}

/** Maps a browser language tag to a supported code, or null. */
export function normalizeTag(tag: string): string | null {
  const t = tag.trim().replace(/_/g, '-').toLowerCase()
  if (!t) return null
  const [first, ...rest] = t.split('-')
  if (first === 'zh') {
    return rest.some((p) => p === 'hant' || p === 'tw' || p === 'hk' || p === 'mo') ? 'zh-TW' : 'zh-CN'
  }
  if (first === 'in') return 'id'
  return LOCALES.find((l) => l.code === first)?.code ?? null
}

function storedLocale(): string | null {
  try {
    return localStorage.getItem(LOCALE_KEY)
  } catch {
    return null
  }
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return []
  if (navigator.languages?.length) return navigator.languages
  return navigator.language ? [navigator.language] : []
}

/** The stored choice when supported, else the first browser language that maps, else English. */
export function initialLocale(
  stored: string | null = storedLocale(),
  browser: readonly string[] = browserLanguages(),
): string {
  if (isSupportedLocale(stored)) return stored
  for (const tag of browser) {
    const code = normalizeTag(tag)
    if (code) return code
  }
  return 'en'
}
