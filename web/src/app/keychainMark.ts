import { KEYCHAIN_MARK, type KeyHolder } from '../security/keyHolder'

export { KEYCHAIN_MARK, keychainMarked } from '../security/keyHolder'

export function setKeychainMark(): void {
  try {
    localStorage.setItem(KEYCHAIN_MARK, '1')
  } catch {
    // without storage the mark is lost; the next start falls back as on a first run
  }
}

/** The key was deleted from the credential store: a later empty store is no loss. */
export function clearKeychainMark(): void {
  try {
    localStorage.removeItem(KEYCHAIN_MARK)
  } catch {
    // without storage there is no mark to clear
  }
}

/**
 * A holder for a key known to be in the credential store while the store cannot be reached:
 * every operation fails, so the session stops instead of starting over with a new key.
 */
export function failingKeyHolder(cause: unknown): KeyHolder {
  const fail = () => Promise.reject(new Error('keychain_unavailable', { cause }))
  return { get: fail, set: fail, delete: fail }
}
