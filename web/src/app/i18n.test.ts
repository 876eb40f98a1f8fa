import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

import plurals from './testing/plurals.json'

const loads = new Map<string, { resolve: (m: object) => void; reject: (e: Error) => void }>()
vi.mock('../locales/index', () => ({
  loadCatalogue: (code: string) =>
    new Promise((resolve, reject) => loads.set(code, { resolve, reject })),
}))

const { i18n, russianPlural, setLocale, currentLocale } = await import('./i18n')
const { initialLocale, normalizeTag, isSupportedLocale } = await import('./locales')

describe('locale choice', () => {
  it.each([
    ['zh-Hant-HK', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['ZH_tw', 'zh-TW'],
    ['in-ID', 'id'],
    ['pt_BR', 'pt'],
    ['en-GB', 'en'],
    [' de ', 'de'],
    ['fil', null],
    ['', null],
  ])('normalises %j to %j', (tag, want) => {
    expect(normalizeTag(tag)).toBe(want)
  })

  it.each([
    ['stored choice wins', 'ar', ['de'], 'ar'],
    ['unknown stored code is ignored', 'xx', ['fil', 'pt-BR'], 'pt'],
    ['no storage, first browser tag that maps', null, ['fil', 'zh-Hant'], 'zh-TW'],
    ['nothing maps', null, ['fil', 'tlh'], 'en'],
    ['no languages at all', null, [], 'en'],
  ])('%s', (_name, stored, browser, want) => {
    expect(initialLocale(stored, browser)).toBe(want)
  })

  it('supports exactly the listed codes', () => {
    expect(isSupportedLocale('zh-TW')).toBe(true)
    expect(isSupportedLocale('zh')).toBe(false)
    expect(isSupportedLocale(1)).toBe(false)
  })
})

describe('plural forms', () => {
  beforeAll(() => {
    i18n.global.mergeLocaleMessage('en', { test: plurals.en })
    i18n.global.setLocaleMessage('ru', { test: plurals.ru })
  })
  afterEach(() => {
    i18n.global.locale.value = 'en'
  })

  it.each([
    [1, 0], [21, 0], [101, 0], [2, 1], [3, 1], [4, 1], [22, 1],
    [5, 2], [11, 2], [12, 2], [14, 2], [25, 2], [111, 2], [0, 2],
  ])('Russian rule: %i takes form %i of three', (n, form) => {
    expect(russianPlural(n, 3)).toBe(form)
  })

  it.each([
    ['en', 'test.months', { n: 1 }, '1 month'],
    ['en', 'test.months', { n: 0 }, '0 months'],
    ['en', 'test.months', { n: 2 }, '2 months'],
    ['en', 'test.chats', { n: 0 }, 'No chats'],
    ['en', 'test.chats', { n: 1 }, '1 chat'],
    ['en', 'test.chats', { n: 7 }, '7 chats'],
    ['en', 'test.chats', { count: 1, n: 9 }, '9 chat'],
    ['en', 'test.chats', 3, '3 chats'],
    ['ru', 'test.chats', { n: 21 }, '21 чат'],
    ['ru', 'test.chats', { n: 3 }, '3 чата'],
    ['ru', 'test.chats', { n: 11 }, '11 чатов'],
    ['ru', 'test.chats', 0, '0 чатов'],
    ['ru', 'test.months', { n: 5 }, '5 месяцев'],
  ])('%s %s with %j gives %j', (locale, key, args, want) => {
    i18n.global.locale.value = locale
    const text = typeof args === 'number' ? i18n.global.t(key, args) : i18n.global.t(key, args)
    expect(text).toBe(want)
  })

  it('resolves literal placeholders, falls back to English, then shows the key', () => {
    expect(i18n.global.t('test.at')).toBe('me@quvo ||')
    i18n.global.locale.value = 'ru'
    expect(i18n.global.t('boot.reload')).toBe('Reload')
    expect(i18n.global.t('no.such.key')).toBe('no.such.key')
  })
})

describe('setLocale', () => {
  beforeEach(() => loads.clear())

  it('switches language and direction, and back', async () => {
    const ar = setLocale('ar')
    loads.get('ar')!.resolve({ boot: { reload: 'إعادة التحميل' } })
    await ar
    expect(currentLocale()).toBe('ar')
    expect(document.documentElement.dir).toBe('rtl')
    expect(document.documentElement.lang).toBe('ar')
    await setLocale('en')
    expect(document.documentElement.dir).toBe('ltr')
    expect(document.documentElement.lang).toBe('en')
  })

  it('lets the latest call win even when an earlier catalogue arrives last', async () => {
    const de = setLocale('de')
    const fr = setLocale('fr')
    loads.get('fr')!.resolve({ boot: { reload: 'Recharger' } })
    await fr
    loads.get('de')!.resolve({ boot: { reload: 'Neu laden' } })
    await de
    expect(currentLocale()).toBe('fr')
    expect(document.documentElement.lang).toBe('fr')
    await setLocale('en')
  })

  it('stays put when a catalogue fails, and tries again on the next call', async () => {
    const first = setLocale('ja')
    loads.get('ja')!.reject(new Error('offline'))
    await first
    expect(currentLocale()).toBe('en')
    expect(document.documentElement.lang).toBe('en')
    const second = setLocale('ja')
    expect(loads.has('ja')).toBe(true)
    loads.get('ja')!.resolve({})
    await second
    expect(currentLocale()).toBe('ja')
    await setLocale('en')
  })
})
