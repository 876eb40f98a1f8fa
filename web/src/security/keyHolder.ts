/**
 * Keeps the raw 32-byte data key outside IndexedDB (the desktop shell's credential store).
 * `get` gives null when no key is stored; `set` replaces any earlier key.
 */
export interface KeyHolder {
  get(): Promise<Uint8Array | null>
  set(key: Uint8Array): Promise<void>
  delete(): Promise<void>
}

/** localStorage key set to "1" once a data key has been stored through the credential store. */
export const KEYCHAIN_MARK = 'quvo.desktop.keychain'

let holder: KeyHolder | null = null

/** Installs the page's key holder; null means the key lives in IndexedDB. */
export function setKeyHolder(next: KeyHolder | null): void {
  holder = next
}

export function getKeyHolder(): KeyHolder | null {
  return holder
}

/** Whether this device's data key is known to live in the credential store. */
export function keychainMarked(): boolean {
  try {
    return globalThis.localStorage?.getItem(KEYCHAIN_MARK) === '1'
  } catch {
    return false
  }
}
