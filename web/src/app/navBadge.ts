/** A navigation badge: nothing at 0, "99+" above 99. */
export function badgeText(n: number): string {
  if (n > 99) return '99+'
  return n > 0 ? String(n) : ''
}
