export const CHAT_THEMES = ['default', 'ocean', 'forest', 'sunset', 'grape', 'graphite'] as const
export const CHAT_BACKGROUNDS = ['none', 'dots', 'grid', 'waves', 'stars'] as const

export function normaliseChatTheme(theme: string, bg: string): { theme: string; bg: string } {
  return {
    theme: (CHAT_THEMES as readonly string[]).includes(theme) ? theme : 'default',
    bg: (CHAT_BACKGROUNDS as readonly string[]).includes(bg) ? bg : 'none',
  }
}
