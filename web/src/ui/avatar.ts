export type Theme = 'dark' | 'light'

/** Initial colours, entries 0 to 5, per theme (the same values as the `--avatar-N` tokens). */
export const AVATAR_PALETTES: Record<Theme, readonly string[]> = {
  dark: ['#3a2f4f', '#4a3a2e', '#23364a', '#2e4a3a', '#2a2a30', '#3b3328'],
  light: ['#e4ddf2', '#f1e2d3', '#d8e4f0', '#d6eadd', '#e4e4e8', '#ece3d4'],
}

const LETTER_OR_DIGIT = /^[\p{L}\p{N}]/u

/** One or two initials of a name: both first letters for a Latin two-word name, else its first character. */
export function initials(name: string): string {
  const text = name.trim()
  if (!text) return '?'
  const words = text.split(/\s+/u)
  const [head = '', next = ''] = words
  if (words.length > 1 && head.charCodeAt(0) < 0x80) {
    const first = head.charAt(0)
    const second = String.fromCodePoint(next.codePointAt(0) ?? 0)
    return (first + (LETTER_OR_DIGIT.test(second) ? second : '')).toUpperCase()
  }
  return String.fromCodePoint(text.codePointAt(0) ?? 0x3f)
}

/** Unsigned 31-multiplier hash over the UTF-16 code units of the text. */
export function avatarHash(text: string): number {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  return h
}

/** The palette entry for an avatar: chosen from the id, else the name, else "?". */
export function avatarColorIndex(id: string, name = '', palette: readonly unknown[] = AVATAR_PALETTES.dark): number {
  return avatarHash(id || name || '?') % palette.length
}

export function avatarColor(id: string, name: string, palette: readonly string[]): string {
  return palette[avatarColorIndex(id, name, palette)] ?? palette[0] ?? ''
}

export type ImageType = 'image/png' | 'image/webp' | 'image/jpeg'

/** The picture type told by its first bytes; anything else is tried as JPEG, never another type. */
export function sniffImageType(bytes: Uint8Array): ImageType {
  if (bytes[0] === 137 && bytes[1] === 80) return 'image/png'
  if (bytes[0] === 82 && bytes[1] === 73 && bytes[8] === 87) return 'image/webp'
  return 'image/jpeg'
}
