/** Cuts a key text into runs of four characters joined by single spaces. */
export function groupBy4(text: string): string {
  return (text.match(/[^]{1,4}/g) ?? []).join(' ')
}
