import { isModerator } from './controlRules'
import type { MemberRole } from './mentions'
import type { Message, ReactionEntry } from './records'

export interface PollTally {
  counts: number[]
  voters: string[][]
  people: number
  mine: number[]
}

/** Counts a poll's votes; votes after its close and empty votes do not count. */
export function tallyPoll(m: Pick<Message, 'body' | 'votes' | 'closed_ts'>, me: string): PollTally {
  const options = Array.isArray(m.body.options) ? m.body.options.length : 0
  const counts = new Array<number>(options).fill(0)
  const voters = Array.from({ length: options }, () => [] as string[])
  let people = 0
  const votes = Object.entries(m.votes ?? {}).sort((a, b) => a[1].ts - b[1].ts)
  for (const [user, vote] of votes) {
    if (m.closed_ts !== undefined && vote.ts > m.closed_ts) continue
    const picked = vote.c.filter((i) => Number.isInteger(i) && i >= 0 && i < options)
    if (!picked.length) continue
    people++
    for (const i of picked) {
      counts[i]!++
      voters[i]!.push(user)
    }
  }
  return { counts, voters, people, mine: m.votes?.[me]?.c ?? [] }
}

export interface ReactionGroup {
  emoji: string
  users: string[]
  mine: boolean
}

/** Reactions grouped by emoji, the most used first, then the earliest. */
export function reactionSummary(reactions: Record<string, ReactionEntry> | undefined, me: string): ReactionGroup[] {
  const groups = new Map<string, { users: [string, number][]; first: number }>()
  for (const [user, r] of Object.entries(reactions ?? {})) {
    if (r.e === '') continue
    const g = groups.get(r.e) ?? { users: [], first: r.ts }
    g.users.push([user, r.ts])
    g.first = Math.min(g.first, r.ts)
    groups.set(r.e, g)
  }
  return [...groups.entries()]
    .sort((a, b) => b[1].users.length - a[1].users.length || a[1].first - b[1].first)
    .map(([emoji, g]) => {
      const users = g.users.sort((x, y) => x[1] - y[1]).map(([u]) => u)
      return { emoji, users, mine: users.includes(me) }
    })
}

/** The pinned messages, newest pin first, at most 20. */
export function pinnedMessages<M extends Pick<Message, 'pin' | 'recalled'>>(messages: M[]): M[] {
  return messages
    .filter((m) => m.pin?.on === true && !m.recalled)
    .sort((a, b) => b.pin!.ts - a.pin!.ts)
    .slice(0, 20)
}

export function canPin(conv: string, role: MemberRole | undefined): boolean {
  return conv.startsWith('u:') || isModerator(role)
}

export function myReaction(m: Pick<Message, 'reactions'>, me: string): string {
  return m.reactions?.[me]?.e ?? ''
}

export function canOpenViewOnce(m: Message, me: string): boolean {
  return (
    m.type === 'view_once' && m.sender_user !== me && !m.viewed && !m.recalled && typeof m.body.file_id === 'string'
  )
}
