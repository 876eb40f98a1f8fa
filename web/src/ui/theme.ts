import { useSettingsStore } from '../messaging/settingsStore'
import type { Theme } from './avatar'

/**
 * The effective theme: the settings store's `theme` once it has one, else the page's
 * `data-theme`, else dark.
 */
export function currentTheme(): Theme {
  const fromSettings = (useSettingsStore() as { theme?: unknown }).theme
  if (fromSettings === 'light' || fromSettings === 'dark') return fromSettings
  return globalThis.document?.documentElement.dataset.theme === 'light' ? 'light' : 'dark'
}
