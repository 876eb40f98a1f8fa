import { afterEach, describe, expect, it } from 'vitest'

import { i18n, setLocale } from '../app/i18n'
import { ZH_CN_CITY_NAMES, ZH_TW_CITY_NAMES, cityName } from './cities'

// Locale files present in this tree; a locale's tests run once its translation exists.
const present = new Set(Object.keys(import.meta.glob('./*.json')).map((p) => p.slice(2, -5)))
const t = i18n.global.t

const files = import.meta.glob<string>('./*.json', { query: '?raw', import: 'default', eager: true })

// The file as written, before the build compiles its texts.
function raw(code: string): any {
  return JSON.parse(files[`./${code}.json`]!)
}

afterEach(async () => {
  await setLocale('en')
})

describe('catalogue texts at run time', () => {
  it.each([
    ['security.ttlMonths', 1, '1 month'],
    ['security.ttlMonths', 12, '12 months'],
    ['lists.folders.count', 0, 'No chats'],
    ['lists.folders.count', 1, '1 chat'],
    ['lists.folders.count', 3, '3 chats'],
    ['tgdelete.title', 1, 'Delete message?'],
    ['tgdelete.title', 4, 'Delete 4 messages?'],
  ])('English %s with n = %i reads %j', (key, n, want) => {
    expect(t(key, { n })).toBe(want)
  })

  it('shows literal placeholders as the plain characters', () => {
    expect(t('auth.emailPlaceholder')).toBe('you@example.com')
    expect(t('mention.badge')).toBe('@')
    expect(t('tgdelete.spoiler.hint')).toContain('||')
    expect(t('tgdelete.spoiler.hint')).not.toContain("'")
  })

  it.runIf(present.has('ja'))('uses the single Japanese form of security.ttlMonths for every count', async () => {
    const form = String(raw('ja').security.ttlMonths)
    expect(form).not.toContain(' | ')
    await setLocale('ja')
    expect([1, 12].map((n) => t('security.ttlMonths', { n }))).toEqual([1, 12].map((n) => form.replace('{n}', `${n}`)))
  })

  it.runIf(present.has('ru'))('picks the Russian forms of lists.folders.count by the Russian rule', async () => {
    const forms = String(raw('ru').lists.folders.count).split(' | ')
    expect(forms).toHaveLength(3)
    await setLocale('ru')
    const form = (i: number, n: number) => forms[i]!.replace('{n}', `${n}`)
    expect([0, 1, 3, 11].map((n) => t('lists.folders.count', { n }))).toEqual([
      form(2, 0),
      form(0, 1),
      form(1, 3),
      form(2, 11),
    ])
  })

  it.runIf([...present].some((c) => c !== 'en'))('loads catalogues without their English hashes', async () => {
    const code = [...present].find((c) => c !== 'en')!
    await setLocale(code)
    expect(i18n.global.getLocaleMessage(code)).not.toHaveProperty('_source')
  })
})

describe('cityName', () => {
  it.each([
    ['Asia/Chongqing', 'zh-TW', '重慶'],
    ['Asia/Chongqing', 'zh-CN', '重庆'],
    ['Asia/Tokyo', 'zh-CN', '东京'],
    ['Asia/Tokyo', 'zh-TW', '東京'],
    ['Asia/Chongqing', 'ja', 'Chongqing'],
    ['Asia/Ho_Chi_Minh', 'en', 'Ho Chi Minh'],
    ['America/Argentina/Buenos_Aires', 'de', 'Buenos Aires'],
    ['America/Indiana/Knox', 'zh-TW', 'Knox'],
    ['Antarctica/McMurdo', 'zh-CN', 'McMurdo'],
    ['UTC', 'zh-TW', 'UTC'],
    ['Etc_Zone', 'zh-CN', 'Etc Zone'],
    ['constructor', 'zh-TW', 'constructor'],
  ])('%s in %s is %s', (zone, locale, want) => {
    expect(cityName(zone, locale)).toBe(want)
  })

  it('follows the current locale', () => {
    i18n.global.locale.value = 'zh-TW'
    expect(cityName('Asia/Chongqing')).toBe('重慶')
    i18n.global.locale.value = 'en'
    expect(cityName('Asia/Chongqing')).toBe('Chongqing')
  })

  it('has the same 73 valid zones in both tables', () => {
    const zones = Object.keys(ZH_CN_CITY_NAMES)
    expect(zones).toHaveLength(73)
    expect(Object.keys(ZH_TW_CITY_NAMES)).toEqual(zones)
    expect(zones.slice(0, 3)).toEqual(['Asia/Shanghai', 'Asia/Chongqing', 'Asia/Urumqi'])
    expect(zones.at(-1)).toBe('UTC')
    expect(zones.filter((z) => !validZone(z))).toEqual([])
    expect(zones.filter((z) => !ZH_CN_CITY_NAMES[z] || !ZH_TW_CITY_NAMES[z])).toEqual([])
  })
})

function validZone(zone: string): boolean {
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone })
    return true
  } catch {
    return false
  }
}
