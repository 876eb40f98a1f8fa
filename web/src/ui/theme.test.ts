import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { useSettingsStore } from '../messaging/settingsStore'
import { currentTheme } from './theme'

beforeEach(() => {
  setActivePinia(createPinia())
})
afterEach(() => {
  delete document.documentElement.dataset.theme
})

describe('currentTheme', () => {
  it('reads the settings store, then the page, then falls back to dark', () => {
    expect(currentTheme()).toBe('dark')
    document.documentElement.dataset.theme = 'light'
    expect(currentTheme()).toBe('light')
    const settings = useSettingsStore() as unknown as { theme?: string }
    settings.theme = 'dark'
    expect(currentTheme()).toBe('dark')
    settings.theme = 'sepia'
    expect(currentTheme()).toBe('light')
  })
})
