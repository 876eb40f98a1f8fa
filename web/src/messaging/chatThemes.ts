import { CHAT_BACKGROUNDS, CHAT_THEMES, normaliseChatTheme } from './chatTheme'

export interface ChatThemeRecord {
  conv: string
  ts: number
  theme: string
  bg: string
  deleted?: true
}

export const THEME_COLORS: Readonly<Record<string, { accent: string; light: string; dark: string }>> = {
  ocean: { accent: '#1E88E5', light: '#EAF3FC', dark: '#0D1B2A' },
  forest: { accent: '#2E7D32', light: '#EDF6EE', dark: '#0F1F12' },
  sunset: { accent: '#E8590C', light: '#FDF0E8', dark: '#2A160C' },
  grape: { accent: '#7B3FBF', light: '#F3ECFA', dark: '#1C1226' },
  graphite: { accent: '#455A64', light: '#EEF1F3', dark: '#15191C' },
}

const CONV = /^[ug]:\S{1,98}$/

/** A stored or received record in its normal form, or null when invalid. */
export function readThemeRecord(v: unknown): ChatThemeRecord | null {
  if (typeof v !== 'object' || v === null) return null
  const r = v as Record<string, unknown>
  if (typeof r.conv !== 'string' || !CONV.test(r.conv)) return null
  if (typeof r.ts !== 'number' || !Number.isFinite(r.ts) || r.ts < 0) return null
  if (r.deleted === true) return { conv: r.conv, ts: r.ts, theme: 'default', bg: 'none', deleted: true }
  const t = normaliseChatTheme(typeof r.theme === 'string' ? r.theme : '', typeof r.bg === 'string' ? r.bg : '')
  return { conv: r.conv, ts: r.ts, ...t }
}

/** Each valid record replaces an entry that is missing or older (equal keeps it); answers the changes. */
export function mergeThemes(map: Record<string, ChatThemeRecord>, records: unknown): ChatThemeRecord[] {
  if (!Array.isArray(records)) return []
  const changed: ChatThemeRecord[] = []
  for (const raw of records as unknown[]) {
    const r = readThemeRecord(raw)
    if (!r) continue
    const cur = map[r.conv]
    if (cur && cur.ts >= r.ts) continue
    map[r.conv] = r
    changed.push(r)
  }
  return changed
}

const TILES: Readonly<Record<string, (c: string) => string>> = {
  dots: (c) => `<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24'><circle cx='4' cy='4' r='1.6' fill='${c}'/></svg>`,
  grid: (c) =>
    `<svg xmlns='http://www.w3.org/2000/svg' width='28' height='28'><path d='M28 0H0V28' fill='none' stroke='${c}' stroke-width='1'/></svg>`,
  waves: (c) =>
    `<svg xmlns='http://www.w3.org/2000/svg' width='60' height='20'><path d='M0 10 Q15 0 30 10 T60 10' fill='none' stroke='${c}' stroke-width='1.4'/></svg>`,
  stars: (c) =>
    `<svg xmlns='http://www.w3.org/2000/svg' width='80' height='80' fill='${c}'>` +
    `<circle cx='10' cy='14' r='1.2'/><circle cx='52' cy='8' r='0.9'/><circle cx='34' cy='42' r='1.5'/>` +
    `<circle cx='70' cy='56' r='1.1'/><circle cx='18' cy='66' r='0.8'/></svg>`,
}

/** The style values of a chat theme and background in light or dark mode. */
export function themeStyle(theme: string, bg: string, dark: boolean): Record<string, string> {
  const style: Record<string, string> = {}
  const colors = (CHAT_THEMES as readonly string[]).includes(theme) ? THEME_COLORS[theme] : undefined
  if (colors) {
    style['--primary'] = colors.accent
    style['--bubble-mine'] = colors.accent
    style['--bubble-mine-text'] = '#FFFFFF'
    style['background-color'] = dark ? colors.dark : colors.light
  }
  const tile = (CHAT_BACKGROUNDS as readonly string[]).includes(bg) ? TILES[bg] : undefined
  if (tile) {
    const color = (colors?.accent ?? (dark ? '#FFFFFF' : '#000000')) + (dark ? '33' : '22')
    style['background-image'] = `url("data:image/svg+xml,${tile(color).replace(/#/g, '%23')}")`
  }
  return style
}
