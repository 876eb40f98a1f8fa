// Open dialogs, oldest first. Escape closes only the topmost one, so a confirmation asked from
// inside a dialog does not take the dialog underneath with it.
const stack: Array<() => void> = []

function onKey(e: KeyboardEvent): void {
  if (e.key !== 'Escape') return
  stack[stack.length - 1]?.()
}

/** Registers an open dialog's close action; the returned function unregisters it. */
export function pushModal(close: () => void): () => void {
  if (stack.length === 0) window.addEventListener('keydown', onKey)
  stack.push(close)
  return () => {
    const i = stack.lastIndexOf(close)
    if (i >= 0) stack.splice(i, 1)
    if (stack.length === 0) window.removeEventListener('keydown', onKey)
  }
}
