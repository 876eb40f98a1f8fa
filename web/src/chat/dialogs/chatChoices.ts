import { CHAT_BACKGROUNDS, CHAT_THEMES } from '../../messaging/chatTheme'
import { THEME_COLORS } from '../../messaging/chatThemes'
import { LocationError } from '../../messaging/extrasStore'

// ---- live location ----

export const LIVE_DURATIONS = [
  { key: 'm15', ms: 900_000 },
  { key: 'h1', ms: 3_600_000 },
  { key: 'h8', ms: 28_800_000 },
] as const

/** The dialog's own text for a location error; null sends the failure to `ui.fail`. */
export function liveErrorKey(err: unknown): string | null {
  if (!(err instanceof LocationError)) return null
  return err.code === 'denied' ? 'chatExtras.live.denied' : 'chatExtras.live.unavailable'
}

// ---- theme ----

export const PRIMARY_COLOR = 'var(--accent)'

export function themeSwatches(): { theme: string; color: string; label: string }[] {
  return CHAT_THEMES.map((theme) => ({
    theme,
    color: theme === 'default' ? PRIMARY_COLOR : (THEME_COLORS[theme]?.accent ?? PRIMARY_COLOR),
    label: 'chatExtras.theme.names.' + theme,
  }))
}

export const themeBackgrounds = (): { bg: string; label: string }[] =>
  CHAT_BACKGROUNDS.map((bg) => ({ bg, label: 'chatExtras.theme.bgs.' + bg }))

/** For the peer only when it may be shared and the box is ticked. */
export const themeForPeer = (canShare: boolean, ticked: boolean): boolean => canShare && ticked

// ---- timer ----

export const TIMER_CHOICES = [0, 30, 300, 3_600, 86_400, 604_800] as const

/** The timer to set after a choice, or null when it stays as it is. */
export const timerChange = (current: number | undefined, chosen: number): number | null =>
  (current ?? 0) === chosen ? null : chosen

// ---- restriction ----

export function restrictView(restricted: boolean, chatAdmin: boolean): { toggle: string; disabled: boolean; adminOnly: boolean } {
  return {
    toggle: restricted ? 'v13msg.restrict.off' : 'v13msg.restrict.on',
    disabled: !chatAdmin,
    adminOnly: !chatAdmin,
  }
}
