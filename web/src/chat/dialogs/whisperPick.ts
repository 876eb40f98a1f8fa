export const MAX_WHISPER_RECIPIENTS = 50

/** Ticks or unticks a member; a tick past the limit changes nothing. */
export function toggleRecipient(selected: readonly string[], id: string, max = MAX_WHISPER_RECIPIENTS): string[] {
  if (selected.includes(id)) return selected.filter((x) => x !== id)
  if (selected.length >= max) return [...selected]
  return [...selected, id]
}

/** The preset ticks: known members only, without repeats, within the limit. */
export function presetRecipients(members: readonly { id: string }[], selected: readonly string[]): string[] {
  const ids = new Set(members.map((m) => m.id))
  return [...new Set(selected)].filter((id) => ids.has(id)).slice(0, MAX_WHISPER_RECIPIENTS)
}
