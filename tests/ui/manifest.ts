/** One screenshot: a gallery section in a theme, direction and window size. */
export interface Shot {
  section: string
  theme: 'light' | 'dark'
  dir: 'ltr' | 'rtl'
  width: number
  height: number
  /** Route of the frame section. */
  path?: string
}

interface SectionPlan {
  section: string
  rtl: boolean
  /** Extra sizes where the layout changes. */
  extra?: [number, number][]
  paths?: string[]
}

const PLAN: SectionPlan[] = [
  { section: 'tokens', rtl: false },
  { section: 'icons', rtl: true },
  { section: 'avatars', rtl: true },
  { section: 'controls', rtl: true },
  { section: 'frame', rtl: true, extra: [[800, 480]], paths: ['/chats', '/chats/u_mia'] },
  { section: 'bubbles', rtl: true },
  { section: 'frame', rtl: true, extra: [[1100, 800], [800, 480]], paths: ['/live/u:u_mia'] },
]

export const SHOTS: Shot[] = PLAN.flatMap((p) => {
  const sizes: [number, number][] = [[480, 800], [1280, 800], ...(p.extra ?? [])]
  const out: Shot[] = []
  for (const path of p.paths ?? [undefined]) {
    for (const theme of ['light', 'dark'] as const) {
      for (const [width, height] of sizes) {
        out.push({ section: p.section, theme, dir: 'ltr', width, height, path })
        if (p.rtl && width === 1280) out.push({ section: p.section, theme, dir: 'rtl', width: 480, height: 800, path })
      }
    }
  }
  return out
})

export function shotName(s: Shot): string {
  const path = s.path ? '-' + s.path.replace(/^\//, '').replace(/\//g, '_') : ''
  return `${s.section}${path}-${s.theme}-${s.dir}-${s.width}x${s.height}`
}

export function shotQuery(s: Shot): string {
  const q = new URLSearchParams({ section: s.section, theme: s.theme, dir: s.dir })
  if (s.path) q.set('path', s.path)
  return q.toString()
}
