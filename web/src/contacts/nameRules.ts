// Name rules for display names, group names and user names.

export type NameReason = '' | 'invisible' | 'length'
export type UsernameReason = '' | 'length' | 'chars' | 'start' | 'underscore'

const SPACE = /^[\p{White_Space}\p{Zs}]$/u
const SYMBOL = /^[\p{So}\p{Sk}]$/u
const LETTER = /^\p{L}$/u
const LETTER_OR_MARK = /^[\p{L}\p{M}]$/u
const MARK = /^\p{M}$/u
const INVISIBLE_CATEGORY = /^[\p{Cc}\p{Cf}\p{Co}\p{Cs}]$/u
const INVISIBLE_POINTS = new Set([0xfeff, 0x00ad, 0x180e, 0x034f, 0x061c, 0xfffd, 0x3164, 0x115f, 0x1160, 0xffa0, 0x2800, 0x17b4, 0x17b5])

const isVariationSelector = (cp: number) => (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xe0100 && cp <= 0xe01ef)
const isSymbol = (ch: string) => SYMBOL.test(ch) || (ch.codePointAt(0)! >= 0x1f000 && ch.codePointAt(0)! <= 0x1faff)

function isInvisible(ch: string, cp: number): boolean {
  if (INVISIBLE_CATEGORY.test(ch) || INVISIBLE_POINTS.has(cp)) return true
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f)) return true
  if ((cp >= 0xe0000 && cp <= 0xe007f) || (cp >= 0xfdd0 && cp <= 0xfdef)) return true
  return (cp & 0xfffe) === 0xfffe
}

function checkName(text: string, max: number): { name: string; reason: NameReason } {
  const points = Array.from(text)
  const kept: string[] = []
  let previous: string | null = null
  let pendingSpace = false
  let visible = false
  for (let i = 0; i < points.length; i++) {
    const ch = points[i]!
    const cp = ch.codePointAt(0)!
    if (SPACE.test(ch)) {
      pendingSpace = true
      previous = null
      continue
    }
    const next = points[i + 1]
    let ok: boolean
    if (isVariationSelector(cp)) ok = previous !== null && !isVariationSelector(previous.codePointAt(0)!)
    else if (cp === 0x200d) {
      ok =
        previous !== null &&
        (isSymbol(previous) || isVariationSelector(previous.codePointAt(0)!)) &&
        next !== undefined &&
        isSymbol(next)
    } else if (cp === 0x200c) ok = previous !== null && LETTER_OR_MARK.test(previous) && next !== undefined && LETTER.test(next)
    else ok = !isInvisible(ch, cp)
    if (!ok) return { name: '', reason: 'invisible' }
    if (pendingSpace && kept.length > 0) kept.push(' ')
    pendingSpace = false
    kept.push(ch)
    previous = ch
    if (!MARK.test(ch)) visible = true
  }
  const name = kept.join('')
  if (kept.length > 0 && !visible) return { name: '', reason: 'invisible' }
  const length = Array.from(name).length
  if (length === 0 || length > max) return { name, reason: 'length' }
  return { name, reason: '' }
}

export function checkDisplayName(text: string) {
  return checkName(text, 32)
}

export function checkGroupName(text: string) {
  return checkName(text, 64)
}

/** Trims, drops one leading "@" and lower-cases. */
export function normalizeUsername(text: string): string {
  return text.trim().replace(/^@/, '').toLowerCase()
}

/** The first user-name rule that `name` breaks, or the empty text. */
export function checkUsername(name: string): UsernameReason {
  const length = Array.from(name).length
  if (length < 5 || length > 32) return 'length'
  if (!/^[a-z0-9_]*$/.test(name)) return 'chars'
  if (!/^[a-z]/.test(name)) return 'start'
  if (name.includes('__') || name.endsWith('_')) return 'underscore'
  return ''
}
