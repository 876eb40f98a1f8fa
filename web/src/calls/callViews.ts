import type { MediaTile } from './mediaSession'

export type ViewSource = 'camera' | 'screen_share'

/** One participant view: a camera, or a shared screen. */
export interface CallView {
  identity: string
  source: ViewSource
  /** The identity, with "#screen" appended for a screen-share view. */
  key: string
}

type TileFacts = Pick<MediaTile, 'identity' | 'local' | 'screenOn' | 'speaking' | 'audioLevel'>

export const viewKey = (identity: string, source: ViewSource): string =>
  source === 'screen_share' ? identity + '#screen' : identity

/** A screen-share view for every tile sharing its screen, then a camera view for every tile. */
export function callViews(tiles: readonly TileFacts[]): CallView[] {
  const screens = tiles
    .filter((t) => t.screenOn)
    .map((t) => ({ identity: t.identity, source: 'screen_share' as const, key: viewKey(t.identity, 'screen_share') }))
  const cameras = tiles.map((t) => ({ identity: t.identity, source: 'camera' as const, key: t.identity }))
  return [...screens, ...cameras]
}

/** Grid columns for `count` views; `portraitNarrow` is a portrait screen at most 900 px wide. */
export function columns(count: number, portraitNarrow: boolean): number {
  if (count <= 1) return 1
  if (portraitNarrow) return count <= 2 ? 1 : count <= 6 ? 2 : count <= 12 ? 3 : 4
  if (count === 2) return 2
  return Math.min(6, Math.ceil(Math.sqrt(count)))
}

/** The remote participant speaking loudest, else the previous speaker while present. */
export function currentSpeaker(tiles: readonly TileFacts[], previous: string | null): string | null {
  let best: TileFacts | null = null
  for (const t of tiles) {
    if (t.local || !t.speaking) continue
    if (!best || t.audioLevel > best.audioLevel) best = t
  }
  if (best) return best.identity
  return previous !== null && tiles.some((t) => t.identity === previous) ? previous : null
}

/** The key of the view on stage: a live pin, a share (remote first), the speaker, a remote, anyone. */
export function chooseStage(tiles: readonly TileFacts[], pinned: string | null, speaker: string | null): string | null {
  const byId = new Map(tiles.map((t) => [t.identity, t]))
  if (pinned !== null) {
    const screen = pinned.endsWith('#screen')
    const tile = byId.get(screen ? pinned.slice(0, -'#screen'.length) : pinned)
    if (tile && (!screen || tile.screenOn)) return pinned
  }
  const share = tiles.find((t) => t.screenOn && !t.local) ?? tiles.find((t) => t.screenOn)
  if (share) return viewKey(share.identity, 'screen_share')
  if (speaker !== null && byId.has(speaker)) return speaker
  const remote = tiles.find((t) => !t.local)
  return (remote ?? tiles[0])?.identity ?? null
}
