// Key holders for tests: one in memory, one whose credential store cannot be reached.
import { KEYCHAIN_MARK, type KeyHolder } from './keyHolder'

export interface MemoryHolder extends KeyHolder {
  /** The stored bytes (a copy), or null. */
  stored(): Uint8Array | null
  /** Every byte array handed out by `get` or received by `set`, in order. */
  handed: Uint8Array[]
}

/** Keeps a copy of the key and, like the desktop bridge, marks the credential store as used. */
export function memoryHolder(initial: Uint8Array | null = null): MemoryHolder {
  let stored = initial && Uint8Array.from(initial)
  const handed: Uint8Array[] = []
  return {
    handed,
    stored: () => stored && Uint8Array.from(stored),
    async get() {
      if (!stored) return null
      const copy = Uint8Array.from(stored)
      handed.push(copy)
      return copy
    },
    async set(key) {
      handed.push(key)
      stored = Uint8Array.from(key)
      localStorage.setItem(KEYCHAIN_MARK, '1')
    },
    async delete() {
      stored = null
      localStorage.removeItem(KEYCHAIN_MARK)
    },
  }
}

export function failingHolder(): KeyHolder {
  const fail = () => Promise.reject(new Error('keychain_unavailable'))
  return { get: fail, set: fail, delete: fail }
}
