import type { KeyHolder } from '../../security/keyHolder'
import { base64ToBytes, bytesToBase64 } from '../base64'
import { failingKeyHolder, keychainMarked, setKeychainMark } from '../keychainMark'
import { invoke } from '../shell'

const KEY_BYTES = 32

function badLength(): Error {
  return new Error('keychain: bad key length')
}

/** The data key in the shell's credential store, as standard Base64 of its 32 bytes. */
export const credentialHolder: KeyHolder = {
  async get() {
    const text = await invoke<unknown>('keychain_get')
    if (text === null || text === undefined || text === '') return null
    if (typeof text !== 'string') throw badLength()
    const key = base64ToBytes(text)
    if (key.length !== KEY_BYTES) {
      key.fill(0)
      throw badLength()
    }
    return key
  },
  async set(key) {
    if (key.length !== KEY_BYTES) throw badLength()
    await invoke('keychain_set', { key: bytesToBase64(key) })
    setKeychainMark()
  },
  async delete() {
    await invoke('keychain_delete')
  },
}

/**
 * Decides where the data key lives: the credential store when it answers; a failing holder when
 * it does not but has held the key before; otherwise IndexedDB (null).
 */
export async function probeCredentialStore(): Promise<KeyHolder | null> {
  try {
    await invoke('keychain_get')
    return credentialHolder
  } catch (e) {
    if (keychainMarked()) return failingKeyHolder(e)
    console.warn('keychain unavailable, using IndexedDB', e)
    return null
  }
}
