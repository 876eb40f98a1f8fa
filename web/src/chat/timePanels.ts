// Rows of the members' time panel and the bars of the day panel.
import type { HourCell, OverlapRow, ZoneNow } from '../me/time'

export interface MemberTimeRow {
  userId: string
  now: ZoneNow | null
}

/** Members other than me with their local time, the most eastern first, unknown zones last. */
export function groupTimesRows(memberIds: readonly string[], me: string, nowOf: (userId: string) => ZoneNow | null): MemberTimeRow[] {
  const rows = memberIds.filter((id) => id !== me).map((userId) => ({ userId, now: nowOf(userId) }))
  const known = rows.filter((r) => r.now !== null).sort((a, b) => b.now!.offset - a.now!.offset)
  return [...known, ...rows.filter((r) => r.now === null)]
}

export interface DayBars {
  theirs: HourCell[]
  mine: HourCell[]
  both: HourCell[]
}

/** Three bars over my hours: the peer's state, mine, and the hours when both are awake. */
export function dayBars(rows: readonly OverlapRow[]): DayBars {
  return {
    theirs: rows.map((r) => ({ hour: r.hour, state: r.theirs, current: r.current })),
    mine: rows.map((r) => ({ hour: r.hour, state: r.mine, current: r.current })),
    both: rows.map((r) => ({ hour: r.hour, state: r.both ? 'both' : 'off', current: r.current })),
  }
}
