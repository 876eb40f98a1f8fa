import type { KeyHolder } from '../security/keyHolder'

/** localStorage mark: this device's data key lives in the shell's credential store. */
export const KEYCHAIN_MARK = 'quvo.desktop.keychain'

export function keychainMarked(): boolean {
  try {
    return localStorage.getItem(KEYCHAIN_MARK) === '1'
  } catch {
    return false
  }
}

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
