import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'

import { setLocale } from '../app/i18n'
import { initialLocale, isSupportedLocale, LOCALE_KEY } from '../app/locales'
import { type QuietHours, readQuietHours } from './quietHours'
import { storeClient } from './storeClient'

export type ThemePref = 'system' | 'dark' | 'light'
export type VoiceSpeed = 1 | 1.5 | 2

export const THEME_COLOR = { dark: '#0A0A0B', light: '#F5F5F4' } as const
export const DEFAULT_AUTO_LOCK_MIN = 5

export const KEYS = {
  theme: 'quvo.theme',
  notify: 'quvo.notify',
  notifySender: 'quvo.notifySender',
  autoLock: 'quvo.autoLock',
  quiet: 'quvo.quiet',
  shareTz: 'quvo.shareTz',
  readReceipts: 'quvo.readReceipts',
  typing: 'quvo.typing',
  linkPreviews: 'quvo.linkPreviews',
  voiceSpeed: 'quvo.voiceSpeed',
} as const

function read(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

/** A failed write keeps the value in memory for this page. */
function write(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key)
    else localStorage.setItem(key, value)
  } catch {
    // storage full or disabled
  }
}

export function readThemePref(v: string | null): ThemePref {
  return v === 'dark' || v === 'light' ? v : 'system'
}

/** Absent: 5 minutes; text that is not a number (or is negative) gives 0, which means never. */
export function readAutoLock(v: string | null): number {
  if (v === null) return DEFAULT_AUTO_LOCK_MIN
  const n = v.trim() === '' ? NaN : Number(v)
  return Number.isFinite(n) && n > 0 ? n : 0
}

export function readVoiceSpeed(v: string | null): VoiceSpeed {
  return v === '1.5' ? 1.5 : v === '2' ? 2 : 1
}

const onUnless0 = (v: string | null) => v !== '0'
const offUnless1 = (v: string | null) => v === '1'
const flag = (on: boolean) => (on ? '1' : '0')

function platformDark(): { dark: boolean; media: MediaQueryList | null } {
  try {
    const media = globalThis.matchMedia?.('(prefers-color-scheme: light)') ?? null
    // dark unless the platform says light
    return { dark: !media?.matches, media }
  } catch {
    return { dark: true, media: null }
  }
}

function applyTheme(theme: 'dark' | 'light'): void {
  document.documentElement.dataset.theme = theme
  const meta = document.querySelector('meta[name="theme-color"]')
  meta?.setAttribute('content', THEME_COLOR[theme])
}

// The user's preferences, each in a localStorage key of its own; the frame creates it at start
// so theme and locale apply from the first paint.
export const useSettingsStore = defineStore('settings', () => {
  const locale = ref(initialLocale())
  const themePref = ref<ThemePref>(readThemePref(read(KEYS.theme)))
  const notify = ref(offUnless1(read(KEYS.notify)))
  const notifySender = ref(offUnless1(read(KEYS.notifySender)))
  const autoLockMin = ref(readAutoLock(read(KEYS.autoLock)))
  const quiet = ref<QuietHours>(readQuietHours(read(KEYS.quiet)))
  const shareTz = ref(onUnless0(read(KEYS.shareTz)))
  const readReceipts = ref(onUnless0(read(KEYS.readReceipts)))
  const typing = ref(onUnless0(read(KEYS.typing)))
  const linkPreviews = ref(offUnless1(read(KEYS.linkPreviews)))
  const voiceSpeed = ref<VoiceSpeed>(readVoiceSpeed(read(KEYS.voiceSpeed)))

  const platform = platformDark()
  const systemDark = ref(platform.dark)
  platform.media?.addEventListener?.('change', (e) => (systemDark.value = !e.matches))
  const theme = computed<'dark' | 'light'>(() =>
    themePref.value === 'system' ? (systemDark.value ? 'dark' : 'light') : themePref.value,
  )

  void setLocale(locale.value).catch(() => {})
  watch(locale, (code) => {
    if (!isSupportedLocale(code)) return
    write(LOCALE_KEY, code)
    void setLocale(code).catch(() => {})
  })
  watch(theme, applyTheme, { immediate: true })
  watch(themePref, (v) => write(KEYS.theme, v === 'system' ? null : v))
  watch(notify, (v) => write(KEYS.notify, flag(v)))
  watch(notifySender, (v) => write(KEYS.notifySender, flag(v)))
  watch(autoLockMin, (v) => write(KEYS.autoLock, String(v)))
  watch(quiet, (v) => write(KEYS.quiet, JSON.stringify({ enabled: v.enabled, from: v.from, to: v.to })), {
    deep: true,
  })
  watch(shareTz, (v) => {
    write(KEYS.shareTz, flag(v))
    storeClient().checkZone()
  })
  watch(linkPreviews, (v) => write(KEYS.linkPreviews, flag(v)))
  watch(voiceSpeed, (v) => write(KEYS.voiceSpeed, String(v)))

  /** The client object stores the key and sends my switches to my other devices. */
  function setReadReceipts(on: boolean): void {
    if (readReceipts.value === on) return
    readReceipts.value = on
    storeClient().setReadReceipts(on)
  }

  function setTyping(on: boolean): void {
    if (typing.value === on) return
    typing.value = on
    storeClient().setTyping(on)
  }

  // My switches changed on another device.
  storeClient().on('prefs', (record) => {
    if (typeof record.read_receipts === 'boolean') readReceipts.value = record.read_receipts
    if (typeof record.typing === 'boolean') typing.value = record.typing
  })

  return {
    locale,
    themePref,
    theme,
    notify,
    notifySender,
    autoLockMin,
    quiet,
    shareTz,
    readReceipts,
    typing,
    linkPreviews,
    voiceSpeed,
    setReadReceipts,
    setTyping,
  }
})
