import { useSettingsStore } from '../messaging/settingsStore'
import type { Theme } from './avatar'

/** The effective theme: the user's choice, or the platform's when the choice is "system". */
export function currentTheme(): Theme {
  return useSettingsStore().theme
}
