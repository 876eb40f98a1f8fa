import { createHmac, timingSafeEqual } from 'node:crypto'

import { userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { isObject, optText, text, type Body } from '../validate.ts'
import { frankSig, type FrankFields } from '../ws/franking.ts'

const MAX_REASON = 500
const MAX_EVIDENCE = 19_000
const MAX_FRANKED = 20
const MAX_PLAINTEXT = 65_536
const MAX_ID = 100
const FRANK_KEY_BYTES = 32
const REASON = /^(spam|harassment|illegal|other)(: [^]*)?$/

const bad = (message: string) => new ApiError(400, 'bad_request', message)

export interface FrankedRecord extends FrankFields {
  plaintext: string
  frank_sig: string
}

interface ReportRow {
  reporter: string
  user_id: string | null
  group_id: string | null
  story_id: string | null
  reason: string
  evidence: string
  franked: string
  verified: number
  at: number
}

function ensureTable(ctx: Ctx): void {
  ctx.db.exec(`CREATE TABLE IF NOT EXISTS reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    reporter TEXT NOT NULL,
    user_id TEXT,
    group_id TEXT,
    story_id TEXT,
    reason TEXT NOT NULL,
    evidence TEXT NOT NULL,
    franked TEXT NOT NULL,
    verified INTEGER NOT NULL,
    at INTEGER NOT NULL
  )`)
}

function id(body: Body, key: string): string | undefined {
  const value = optText(body, key, MAX_ID)
  if (value === '') throw bad(`${key} must not be empty`)
  return value
}

function readEvidence(body: Body): string {
  const evidence = text(body, 'evidence', MAX_EVIDENCE)
  if (evidence === '') return evidence
  let parsed: unknown
  try {
    parsed = JSON.parse(evidence)
  } catch {
    throw bad('evidence must be a JSON array')
  }
  if (!Array.isArray(parsed) || !parsed.every(isObject)) throw bad('evidence must be a JSON array of objects')
  return evidence
}

function readRecord(value: unknown): FrankedRecord {
  if (!isObject(value)) throw bad('franked entries are objects')
  const ts = value.ts
  if (typeof ts !== 'number' || !Number.isSafeInteger(ts)) throw bad('franked ts must be a whole number')
  const record: FrankedRecord = {
    msg_id: text(value, 'msg_id', MAX_ID),
    from_user: text(value, 'from_user', MAX_ID),
    from_device: text(value, 'from_device', MAX_ID),
    ts,
    plaintext: text(value, 'plaintext', MAX_PLAINTEXT),
    frank: text(value, 'frank', 200),
    frank_sig: text(value, 'frank_sig', 200),
  }
  return record
}

function readFranked(body: Body): FrankedRecord[] {
  if (body.franked === undefined) return []
  if (!Array.isArray(body.franked)) throw bad('franked must be an array')
  if (body.franked.length > MAX_FRANKED) throw bad('franked has too many entries')
  return body.franked.map(readRecord)
}

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a)
  const y = Buffer.from(b)
  return x.length === y.length && timingSafeEqual(x, y)
}

/** The server signed these delivery facts, and the tag is the plaintext's under its own key `fk`. */
export function recordVerifies(ctx: Ctx, r: FrankedRecord): boolean {
  if (!sameText(frankSig(ctx, r), r.frank_sig)) return false
  let fk: unknown
  try {
    fk = (JSON.parse(r.plaintext) as { fk?: unknown } | null)?.fk
  } catch {
    return false
  }
  if (typeof fk !== 'string') return false
  const key = Buffer.from(fk, 'base64')
  if (key.length !== FRANK_KEY_BYTES || key.toString('base64') !== fk) return false
  return sameText(createHmac('sha256', key).update(r.plaintext, 'utf8').digest('base64'), r.frank)
}

export function reportRoutes(router: Router): void {
  router.post('/v1/reports', ({ ctx, body, caller }) => {
    const me = caller().userId
    const userId = id(body, 'user_id')
    const groupId = id(body, 'group_id')
    const storyId = id(body, 'story_id')
    if ((userId === undefined) === (groupId === undefined)) throw bad('a report names either user_id or group_id')
    if (storyId !== undefined && userId === undefined) throw bad('story_id goes with user_id')
    const reason = text(body, 'reason', MAX_REASON)
    if (!REASON.test(reason)) throw bad('reason must start with a reason code')
    const evidence = readEvidence(body)
    const franked = readFranked(body)
    if (storyId !== undefined && franked.length > 0) throw bad('a story report carries no franked messages')
    if (userId !== undefined && !userById(ctx, userId)) throw new ApiError(404, 'not_found', 'no such user')
    if (groupId !== undefined && !ctx.db.prepare('SELECT 1 FROM groups WHERE id = ?').get(groupId)) {
      throw new ApiError(404, 'not_found', 'no such group')
    }
    // a user report counts only what that user wrote
    const verified = franked.filter((r) => (userId === undefined || r.from_user === userId) && recordVerifies(ctx, r)).length
    ensureTable(ctx)
    ctx.db
      .prepare(
        'INSERT INTO reports (reporter, user_id, group_id, story_id, reason, evidence, franked, verified, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
      )
      .run(me, userId ?? null, groupId ?? null, storyId ?? null, reason, evidence, JSON.stringify(franked), verified, ctx.clock.now())
    return storyId === undefined ? { verified } : undefined
  })
}

/** Test mode: the reports filed so far, oldest first. */
export function testReportRoutes(router: Router): void {
  router.get('/__test/reports', ({ ctx }) => {
    ensureTable(ctx)
    const rows = ctx.db.prepare('SELECT * FROM reports ORDER BY id').all() as ReportRow[]
    return { reports: rows.map((r) => ({ ...r, franked: JSON.parse(r.franked) as unknown })) }
  })
}
