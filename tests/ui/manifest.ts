/** One screenshot: a gallery section in a theme, direction and window size. */
export interface Shot {
  section: string
  theme: 'light' | 'dark'
  dir: 'ltr' | 'rtl'
  width: number
  height: number
  /** Route of the frame section. */
  path?: string
  /** Catalogue language, when not English. */
  lang?: string
}

interface SectionPlan {
  section: string
  rtl: boolean
  /** Extra sizes where the layout changes. */
  extra?: [number, number][]
  paths?: string[]
  /** Language of the right-to-left pictures of these paths. */
  rtlLang?: Record<string, string>
}

// the people screens; right to left they are drawn in Arabic
const PEOPLE_PATHS = ['/contacts', '/contacts/add?q=mi', '/add?u=maxi', '/contacts/requests', '/contacts/new-group', '/join?g=approveABCDEFGHIJ']

const PLAN: SectionPlan[] = [
  { section: 'tokens', rtl: false },
  { section: 'icons', rtl: true },
  { section: 'avatars', rtl: true },
  { section: 'controls', rtl: true },
  { section: 'frame', rtl: true, extra: [[800, 480]], paths: ['/chats', '/chats/u_mia'] },
  {
    section: 'frame',
    rtl: true,
    paths: PEOPLE_PATHS,
    rtlLang: Object.fromEntries(PEOPLE_PATHS.map((p) => [p, 'ar'])),
  },
  {
    section: 'frame',
    rtl: true,
    extra: [[800, 480]],
    paths: ['/chats', '/chats/u_mia', '/list', '/world'],
    rtlLang: { '/list': 'ar', '/world': 'ar' },
  },
  { section: 'listparts', rtl: true, rtlLang: { '': 'ar' } },
  // the real chat list when empty, with nothing matching, searched, and in the folder editor
  ...['list-empty', 'list-nomatch', 'list-search', 'list-search-user', 'list-editor', 'list-editor-edit', 'list-editor-pick'].map((section) => ({
    section,
    rtl: false,
    paths: ['/list'],
  })),
  { section: 'bubbles', rtl: true },
  { section: 'storycomposer', rtl: true },
  { section: 'frame', rtl: true, extra: [[1100, 800], [800, 480]], paths: ['/live/u:u_mia'] },
]

export const SHOTS: Shot[] = PLAN.flatMap((p) => {
  const sizes: [number, number][] = [[480, 800], [1280, 800], ...(p.extra ?? [])]
  const out: Shot[] = []
  for (const path of p.paths ?? [undefined]) {
    for (const theme of ['light', 'dark'] as const) {
      for (const [width, height] of sizes) {
        out.push({ section: p.section, theme, dir: 'ltr', width, height, path })
        if (p.rtl && width === 1280) {
          const lang = p.rtlLang?.[path ?? '']
          out.push({ section: p.section, theme, dir: 'rtl', width: 480, height: 800, path, ...(lang ? { lang } : {}) })
          if (lang) out.push({ section: p.section, theme, dir: 'rtl', width: 1280, height: 800, path, lang })
        }
      }
    }
  }
  return out
})

export function shotName(s: Shot): string {
  const path = s.path ? '-' + s.path.replace(/^\//, '').replace(/[^A-Za-z0-9_-]/g, '_') : ''
  return `${s.section}${path}-${s.theme}-${s.dir}${s.lang ? '-' + s.lang : ''}-${s.width}x${s.height}`
}

export function shotQuery(s: Shot): string {
  const q = new URLSearchParams({ section: s.section, theme: s.theme, dir: s.dir })
  if (s.path) q.set('path', s.path)
  if (s.lang) q.set('lang', s.lang)
  return q.toString()
}
