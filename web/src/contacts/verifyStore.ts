import { defineStore } from 'pinia'
import { ref } from 'vue'

import { getClient } from '../net/client'
import type { DeviceKeys } from '../security/cryptoStore'
import { keyFingerprint } from '../security/profileCrypto'
import {
  PENDING_FP_KEY,
  PENDING_FP_MS,
  VERIFIED_KEYS_KEY,
  readPending,
  readVerified,
  type ScanOutcome,
  type VerifiedKey,
} from './verify'

/** What the verification store needs of the page's client object. */
export interface VerifyClient {
  db: { getKV(key: string): Promise<unknown>; setKV(key: string, value: unknown): Promise<void> } | null
  engine: {
    listDeviceKeys(userId: string): Promise<DeviceKeys[]>
    ensureSessions(userIds: string[]): Promise<unknown>
  } | null
  now(): number
}

let override: VerifyClient | null = null

/** Replaces the client object of this store (tests); null goes back to the page's. */
export function setVerifyClient(next: VerifyClient | null): void {
  override = next
}

function pageClient(): VerifyClient {
  const c = getClient()
  return {
    get db() {
      return c.db
    },
    get engine() {
      return c.engine as unknown as VerifyClient['engine']
    },
    now: () => Date.now(),
  }
}

const client = (): VerifyClient => override ?? pageClient()

/**
 * A user's device keys as the crypto engine trusts them; with none stored, sessions are set up
 * first (which claims the keys) and the list is read again. A failed claim is ignored.
 */
export async function deviceKeysOf(userId: string): Promise<DeviceKeys[]> {
  const engine = client().engine
  if (!engine) throw new Error('not_ready')
  const first = await engine.listDeviceKeys(userId)
  if (first.length > 0) return first
  await engine.ensureSessions([userId]).catch(() => {})
  return engine.listDeviceKeys(userId)
}

export const useVerifyStore = defineStore('verify', () => {
  const verified = ref<Record<string, VerifiedKey>>({})
  let loaded: Promise<void> | null = null
  // answers that arrive after clear() belong to the previous account
  let epoch = 0

  function load(): Promise<void> {
    if (loaded) return loaded
    const at = epoch
    const db = client().db
    if (!db) return Promise.resolve()
    loaded = db.getKV(VERIFIED_KEYS_KEY).then(
      (value) => {
        if (at === epoch) verified.value = readVerified(value)
      },
      (e: unknown) => {
        if (at === epoch) loaded = null
        throw e
      },
    )
    return loaded
  }

  async function save(): Promise<void> {
    // plain copies: the database cannot clone reactive proxies
    const plain = Object.fromEntries(Object.entries(verified.value).map(([id, v]) => [id, { ...v }]))
    await client().db?.setKV(VERIFIED_KEYS_KEY, plain)
  }

  async function noteScan(userId: string, fp: string, isContact: boolean): Promise<ScanOutcome> {
    await load()
    const at = epoch
    const db = client().db
    if (!isContact) {
      const pending = readPending(await db?.getKV(PENDING_FP_KEY))
      pending[userId] = { fp, at: client().now() }
      await db?.setKV(PENDING_FP_KEY, pending)
      return 'pending'
    }
    const keys = await deviceKeysOf(userId)
    const match = keys.find((k) => k.ed25519 && keyFingerprint(k.ed25519) === fp)
    if (!match) return 'mismatch'
    if (at !== epoch) return 'verified'
    verified.value = { ...verified.value, [userId]: { ed25519: match.ed25519, how: 'qr', at: client().now() } }
    await save()
    return 'verified'
  }

  async function checkPending(contactIds: string[]): Promise<{ verified: string[]; mismatch: string[] }> {
    const out = { verified: [] as string[], mismatch: [] as string[] }
    const db = client().db
    const stored = await db?.getKV(PENDING_FP_KEY)
    if (stored === undefined || stored === null) return out
    const pending = readPending(stored)
    let changed = Object.keys(pending).length !== Object.keys(stored as object).length
    const now = client().now()
    const contacts = new Set(contactIds)
    for (const [userId, entry] of Object.entries(pending)) {
      if (now - entry.at > PENDING_FP_MS) {
        delete pending[userId]
        changed = true
        continue
      }
      if (!contacts.has(userId)) continue
      let outcome: ScanOutcome
      try {
        outcome = await noteScan(userId, entry.fp, true)
      } catch {
        // the lookup failed: the fingerprint waits for the next contact load
        continue
      }
      delete pending[userId]
      changed = true
      if (outcome === 'verified') out.verified.push(userId)
      else out.mismatch.push(userId)
    }
    if (changed) await db?.setKV(PENDING_FP_KEY, pending)
    return out
  }

  async function markManual(userId: string, ed25519: string): Promise<void> {
    await load()
    verified.value = { ...verified.value, [userId]: { ed25519, how: 'manual', at: client().now() } }
    await save()
  }

  async function clearVerified(userId: string): Promise<void> {
    await load()
    const { [userId]: _gone, ...rest } = verified.value
    verified.value = rest
    await save()
  }

  const of = (userId: string): VerifiedKey | undefined => verified.value[userId]

  function clear(): void {
    epoch++
    loaded = null
    verified.value = {}
  }

  return { verified, load, noteScan, checkPending, markManual, clearVerified, of, clear }
})
