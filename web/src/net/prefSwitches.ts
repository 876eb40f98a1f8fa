export const READ_RECEIPTS_KEY = 'quvo.readReceipts'
export const TYPING_KEY = 'quvo.typing'
export const SHARE_TZ_KEY = 'quvo.shareTz'

/** Only "0" is off; an absent key, any other value and unavailable storage count as on. */
export function switchOn(key: string): boolean {
  try {
    return localStorage.getItem(key) !== '0'
  } catch {
    return true
  }
}

export function writeSwitch(key: string, on: boolean): void {
  try {
    localStorage.setItem(key, on ? '1' : '0')
  } catch {
    // without storage the switch stays on
  }
}

export const readReceiptsOn = (): boolean => switchOn(READ_RECEIPTS_KEY)
export const typingOn = (): boolean => switchOn(TYPING_KEY)
export const shareTzOn = (): boolean => switchOn(SHARE_TZ_KEY)
