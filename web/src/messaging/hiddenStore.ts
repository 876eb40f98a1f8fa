import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { storeClient } from './storeClient'

export const HIDDEN_KV = 'hidden_chats'
export const HIDDEN_ITERATIONS = 100_000

export interface HiddenSecret {
  salt: string
  iter: number
  hash: string
}

export interface HiddenState {
  secret: HiddenSecret | null
  convs: string[]
}

/** A code of 4 to 32 code points. */
export function isHiddenCode(code: unknown): code is string {
  if (typeof code !== 'string') return false
  const n = Array.from(code).length
  return n >= 4 && n <= 32
}

/** The stored record: the list is kept only under a valid secret. */
export function readHidden(v: unknown): HiddenState {
  const r = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {}
  const s = typeof r.secret === 'object' && r.secret !== null ? (r.secret as Record<string, unknown>) : null
  const secret =
    s && typeof s.salt === 'string' && typeof s.hash === 'string' && typeof s.iter === 'number' && s.iter >= 1
      ? { salt: s.salt, iter: s.iter, hash: s.hash }
      : null
  const convs = secret && Array.isArray(r.convs)
    ? [...new Set((r.convs as unknown[]).filter(
        (c): c is string => typeof c === 'string' && (c.startsWith('u:') || c.startsWith('g:')),
      ))]
    : []
  return { secret, convs }
}

export async function pbkdf2(code: string, salt: Uint8Array<ArrayBuffer>, iter: number): Promise<Uint8Array> {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(code.normalize('NFC')), 'PBKDF2', false, [
    'deriveBits',
  ])
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: iter }, key, 256)
  return new Uint8Array(bits)
}

/** Compares every byte, with no early exit. */
export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length
  const n = Math.max(a.length, b.length)
  for (let i = 0; i < n; i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0)
  return diff === 0
}

// Hidden conversations, behind a code kept only as a PBKDF2 hash.
export const useHiddenStore = defineStore('hidden', () => {
  const state = ref<HiddenState>({ secret: null, convs: [] })
  const enabled = computed(() => state.value.secret !== null)

  function isHidden(conv: string): boolean {
    return state.value.convs.includes(conv)
  }

  async function save(): Promise<void> {
    try {
      await storeClient().db?.setKV(HIDDEN_KV, { secret: state.value.secret, convs: [...state.value.convs] })
    } catch {
      // the state stays in memory
    }
  }

  async function init(): Promise<void> {
    let stored: unknown
    try {
      stored = await storeClient().db?.getKV(HIDDEN_KV)
    } catch {
      stored = undefined
    }
    state.value = readHidden(stored)
  }

  function clear(): void {
    state.value = { secret: null, convs: [] }
  }

  async function setCode(code: string): Promise<void> {
    if (!isHiddenCode(code)) throw new Error('bad_code')
    const salt = crypto.getRandomValues(new Uint8Array(new ArrayBuffer(16)))
    const hash = await pbkdf2(code, salt, HIDDEN_ITERATIONS)
    state.value = {
      secret: { salt: bytesToBase64(salt), iter: HIDDEN_ITERATIONS, hash: bytesToBase64(hash) },
      convs: state.value.convs,
    }
    await save()
  }

  async function disable(): Promise<void> {
    state.value = { secret: null, convs: [] }
    await save()
  }

  async function hide(conv: string): Promise<void> {
    if (!enabled.value || isHidden(conv)) return
    state.value = { ...state.value, convs: [...state.value.convs, conv] }
    await save()
  }

  async function unhide(conv: string): Promise<void> {
    state.value = { ...state.value, convs: state.value.convs.filter((c) => c !== conv) }
    await save()
  }

  async function matches(code: string): Promise<boolean> {
    const secret = state.value.secret
    if (!secret || !isHiddenCode(code)) return false
    try {
      const hash = await pbkdf2(code, new Uint8Array(base64ToBytes(secret.salt)), secret.iter)
      return sameBytes(hash, base64ToBytes(secret.hash))
    } catch {
      return false
    }
  }

  return { state, enabled, isHidden, init, clear, setCode, disable, hide, unhide, matches }
})
