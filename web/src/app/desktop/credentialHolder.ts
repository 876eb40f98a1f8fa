import type { KeyHolder } from '../../security/keyHolder'
import { base64ToBytes, bytesToBase64 } from '../base64'
import { clearKeychainMark, failingKeyHolder, keychainMarked, setKeychainMark } from '../keychainMark'
import { trackKeyringCall } from '../bootState'
import { invoke } from '../shell'

const KEY_BYTES = 32

// The store may sit on an unlock or create prompt; the start screen explains a long wait.
const call = <T>(cmd: string, args?: Record<string, unknown>) => trackKeyringCall(invoke<T>(cmd, args))

function badLength(): Error {
  return new Error('keychain: bad key length')
}

/** The data key in the shell's credential store, as standard Base64 of its 32 bytes. */
export const credentialHolder: KeyHolder = {
  async get() {
    const text = await call<unknown>('keychain_get')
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
    await call('keychain_set', { key: bytesToBase64(key) })
    setKeychainMark()
  },
  async delete() {
    await call('keychain_delete')
    clearKeychainMark()
  },
}

/**
 * Decides where the data key lives: the credential store when it answers; a failing holder when
 * it does not, or answers "no entry", although it holds this device's key (a locked keyring, a
 * dismissed prompt, no service, a keyring started afresh); otherwise IndexedDB (null). Only a
 * store that answers is ever asked to keep a new key.
 */
export async function probeCredentialStore(): Promise<KeyHolder | null> {
  try {
    const key = await call<unknown>('keychain_get')
    if ((key === null || key === undefined || key === '') && keychainMarked()) {
      return failingKeyHolder(
        new Error('the credential store holds no data key, though this device stored one there'),
      )
    }
    return credentialHolder
  } catch (e) {
    if (keychainMarked()) return failingKeyHolder(e)
    console.warn('keychain unavailable, using IndexedDB', e)
    return null
  }
}
