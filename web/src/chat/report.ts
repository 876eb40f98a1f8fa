// Abuse reports: candidate messages, evidence text and the request body.
import { frankedEvidence, type FrankedEvidence } from '../messaging/franking'
import type { Message } from '../messaging/records'

export const REPORT_REASONS = ['spam', 'harassment', 'illegal', 'other'] as const
export type ReportReason = (typeof REPORT_REASONS)[number]
export const MAX_CANDIDATES = 50
export const MAX_DETAILS = 400
export const MAX_REASON = 500
export const MAX_EVIDENCE = 19_000
export const MAX_FRANKED = 20

const CANDIDATE_TYPES = new Set(['text', 'reply', 'attachment', 'sticker'])

export type ReportTarget = { kind: 'user'; id: string } | { kind: 'group'; id: string }

type Candidate = Pick<Message, 'id' | 'conv_id' | 'sender_user' | 'sender_device' | 'type' | 'body' | 'ts' | 'status' | 'recalled' | 'frank'>

/** The messages a report may carry: the group's from others, or everything the user sent; newest first. */
export function reportCandidates<M extends Candidate>(messages: readonly M[], target: ReportTarget, me: string): M[] {
  const conv = 'g:' + target.id
  return messages
    .filter((m) =>
      target.kind === 'group' ? m.conv_id === conv && m.sender_user !== me : m.sender_user === target.id && m.sender_user !== me,
    )
    .filter((m) => !m.recalled && m.status !== 'undecryptable' && CANDIDATE_TYPES.has(m.type))
    .sort((a, b) => b.ts - a.ts)
    .slice(0, MAX_CANDIDATES)
}

/** What a candidate says, as its line in the dialog and its evidence text. */
export function messageSummary(m: Pick<Message, 'type' | 'body'>, t: (key: string) => string): string {
  if (m.type === 'sticker') return '[' + t('v2misc.sticker.preview') + ']'
  if (m.type === 'attachment') return '[' + t('chat.file') + '] ' + (typeof m.body.name === 'string' ? m.body.name : '')
  return typeof m.body.text === 'string' ? m.body.text : ''
}

export interface EvidenceEntry {
  msg_id: string
  conv: string
  ts: number
  type: string
  text: string
  sender?: string
}

export function evidenceEntries(chosen: readonly Candidate[], group: boolean, t: (key: string) => string): EvidenceEntry[] {
  return [...chosen]
    .sort((a, b) => b.ts - a.ts)
    .map((m) => {
      const entry: EvidenceEntry = {
        msg_id: m.id,
        conv: m.conv_id.startsWith('g:') ? m.conv_id : 'direct',
        ts: m.ts,
        type: m.type,
        text: messageSummary(m, t),
      }
      if (group) entry.sender = m.sender_user
      return entry
    })
}

/** The longest start of `text` in whole code points whose length `fits`. */
function shorten(text: string, fits: (s: string) => boolean): string {
  const points = Array.from(text)
  let lo = 0
  let hi = points.length
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2)
    if (fits(points.slice(0, mid).join(''))) lo = mid
    else hi = mid - 1
  }
  return points.slice(0, lo).join('')
}

/**
 * The entries as one JSON array of at most 19,000 characters: the oldest are dropped while more
 * than one remains; a single entry still too long has its text shortened. Always valid JSON.
 */
export function evidenceText(entries: readonly EvidenceEntry[], max = MAX_EVIDENCE): string {
  if (entries.length === 0) return ''
  const kept = [...entries]
  let text = JSON.stringify(kept)
  while (text.length > max && kept.length > 1) {
    kept.pop()
    text = JSON.stringify(kept)
  }
  if (text.length <= max) return text
  const only = kept[0]!
  const fits = (s: string) => JSON.stringify([{ ...only, text: s }]).length <= max
  return JSON.stringify([{ ...only, text: shorten(only.text, fits) }])
}

/** The reason code, with ": " and the trimmed details when given; at most 500 characters. */
export function reasonText(reason: string, details: string): string {
  const more = details.trim().slice(0, MAX_DETAILS)
  const full = more ? `${reason}: ${more}` : reason
  return full.length <= MAX_REASON ? full : shorten(full, (s) => s.length <= MAX_REASON)
}

/** The franked records of the chosen messages, the 20 newest. */
export function frankedList(chosen: readonly Candidate[]): FrankedEvidence[] {
  return [...chosen]
    .sort((a, b) => b.ts - a.ts)
    .map((m) => frankedEvidence(m))
    .filter((f): f is FrankedEvidence => f !== undefined)
    .slice(0, MAX_FRANKED)
}

export interface ReportRequest {
  reason: string
  evidence: string
  franked: FrankedEvidence[]
}

export function buildReport(
  target: ReportTarget,
  reason: string,
  details: string,
  chosen: readonly Candidate[],
  t: (key: string) => string,
): ReportRequest {
  return {
    reason: reasonText(reason, details),
    evidence: evidenceText(evidenceEntries(chosen, target.kind === 'group', t)),
    franked: frankedList(chosen),
  }
}
