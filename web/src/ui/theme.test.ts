import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { useSettingsStore } from '../messaging/settingsStore'
import { currentTheme } from './theme'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  delete document.documentElement.dataset.theme
})

describe('currentTheme', () => {
  it('follows the settings choice, and the platform under "system"', () => {
    const settings = useSettingsStore()
    settings.themePref = 'light'
    expect(currentTheme()).toBe('light')
    settings.themePref = 'dark'
    expect(currentTheme()).toBe('dark')
    settings.themePref = 'system'
    const light = globalThis.matchMedia?.('(prefers-color-scheme: light)').matches ?? false
    expect(currentTheme()).toBe(light ? 'light' : 'dark')
  })
})
