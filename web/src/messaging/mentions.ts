export const MENTION_ALL = '@all'

export interface MentionMember {
  id: string
  name: string
}

export interface MentionPart {
  text: string
  /** The mentioned user id, or "@all"; absent for plain text. */
  mention?: string
  mine: boolean
}

const MAX_QUERY = 32
const MAX_MENTIONS = 100
const MAX_ID_LENGTH = 64
const TRAILERS = new Set([...',.!?;:，。！？；：'])
const isSpace = (c: string) => /\s/.test(c)

/** The mention being typed at the caret: an "@" at a word start with no white space after it. */
export function mentionQueryAt(
  text: string,
  caret: number,
): { start: number; query: string } | null {
  let at = text.lastIndexOf('@', caret - 1)
  while (at >= 0) {
    const query = text.slice(at + 1, caret)
    if (/\s/.test(query) || query.length > MAX_QUERY) return null
    if (at === 0 || isSpace(text.charAt(at - 1))) return { start: at, query }
    at = at === 0 ? -1 : text.lastIndexOf('@', at - 1)
  }
  return null
}

/** Members whose names start with the query first, then those containing it. */
export function mentionSuggestions<M extends MentionMember>(
  members: readonly M[],
  query: string,
  n = 8,
): M[] {
  const q = query.toLowerCase()
  const starts = members.filter((m) => m.name.toLowerCase().startsWith(q))
  const contains = members.filter(
    (m) => !m.name.toLowerCase().startsWith(q) && m.name.toLowerCase().includes(q),
  )
  return [...starts, ...contains].slice(0, n)
}

/** Replaces the query that starts at `start` by "@name " and returns the caret after it. */
export function insertMention(
  text: string,
  start: number,
  caret: number,
  name: string,
): { text: string; caret: number } {
  const token = '@' + name + ' '
  return { text: text.slice(0, start) + token + text.slice(caret), caret: start + token.length }
}

function occursAsMention(text: string, token: string): boolean {
  for (let i = text.indexOf(token); i >= 0; i = text.indexOf(token, i + 1)) {
    const before = i === 0 || isSpace(text.charAt(i - 1))
    const next = text.charAt(i + token.length)
    const after = next === '' || isSpace(next) || TRAILERS.has(next)
    if (before && after) return true
  }
  return false
}

/** The ids mentioned in a text: just ["@all"] when it is allowed and present, else up to 100. */
export function collectMentions(
  text: string,
  members: readonly MentionMember[],
  allowAll: boolean,
): string[] {
  if (allowAll && occursAsMention(text, MENTION_ALL)) return [MENTION_ALL]
  const ids: string[] = []
  for (const m of members) {
    if (ids.length >= MAX_MENTIONS) break
    if (m.name && !ids.includes(m.id) && occursAsMention(text, '@' + m.name)) ids.push(m.id)
  }
  return ids
}

export type MemberRole = 'owner' | 'admin' | 'member'

/**
 * Whether a received mention list mentions me. "@all" counts from an owner or admin, or from
 * anybody while the member list is not loaded (`senderRole` null); a sender missing from a
 * loaded list is a plain member.
 */
export function mentionsMe(mentions: unknown, me: string, senderRole: MemberRole | null): boolean {
  if (!Array.isArray(mentions)) return false
  const list = mentions
    .slice(0, MAX_MENTIONS)
    .filter((m: unknown): m is string => typeof m === 'string' && m.length <= MAX_ID_LENGTH)
  if (list.includes(me)) return true
  return list.includes(MENTION_ALL) && senderRole !== 'member'
}

/**
 * Splits text into plain parts and mention tokens: "@all" and "@" + each name of every mentioned
 * user, tried longest first at an "@" that begins the text or follows white space.
 */
export function mentionParts(
  text: string,
  mentions: readonly string[],
  mentionNames: (user: string) => readonly string[],
  me: string,
): MentionPart[] {
  const tokens: { token: string; user: string }[] = []
  for (const user of mentions) {
    if (user === MENTION_ALL) tokens.push({ token: MENTION_ALL, user })
    else for (const name of mentionNames(user)) if (name) tokens.push({ token: '@' + name, user })
  }
  tokens.sort((a, b) => b.token.length - a.token.length)
  const parts: MentionPart[] = []
  let plain = ''
  let i = 0
  while (i < text.length) {
    const hit =
      text.charAt(i) === '@' && (i === 0 || isSpace(text.charAt(i - 1)))
        ? tokens.find((t) => text.startsWith(t.token, i))
        : undefined
    if (!hit) {
      plain += text.charAt(i++)
      continue
    }
    if (plain) parts.push({ text: plain, mine: false })
    plain = ''
    parts.push({
      text: hit.token,
      mention: hit.user,
      mine: hit.user === me || hit.user === MENTION_ALL,
    })
    i += hit.token.length
  }
  if (plain || parts.length === 0) parts.push({ text: plain, mine: false })
  return parts
}
