export type ConvKind = 'u' | 'g'

/** "u:" + user id for a direct chat, "g:" + group id for a group. */
export function parseConvId(text: string): { kind: ConvKind; id: string } {
  const kind = text.charAt(0)
  if ((kind !== 'u' && kind !== 'g') || text.charAt(1) !== ':' || text.length < 3) {
    throw new Error('bad conversation id ' + text)
  }
  return { kind, id: text.slice(2) }
}

/** The saved-messages chat: a direct chat with myself. */
export function isSelfChat(conv: string, me: string): boolean {
  return conv === 'u:' + me
}
