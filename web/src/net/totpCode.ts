/** Removes white space; a text of digits stays as it is, anything else is upper-cased. */
export function normalizeTotpCode(text: string): string {
  const s = text.replace(/\s+/g, '')
  return /^\d*$/.test(s) ? s : s.toUpperCase()
}

/** Six digits, or a recovery code of 16 letters and digits (dashes aside). */
export function isTotpCode(text: string): boolean {
  const s = normalizeTotpCode(text)
  return /^\d{6}$/.test(s) || /^[0-9A-Z]{16}$/.test(s.replace(/-/g, ''))
}
