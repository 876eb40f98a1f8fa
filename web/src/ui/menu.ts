import { onBeforeUnmount, type Ref, watch } from 'vue'

/**
 * Closes an open menu when the pointer leaves it, on Escape, or on a press outside it.
 * Returns the function that removes the listeners.
 */
export function closeMenuOn(menu: HTMLElement, close: () => void, doc: Document = menu.ownerDocument): () => void {
  const onLeave = () => close()
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') close()
  }
  const onPress = (e: Event) => {
    if (!(e.target instanceof Node) || !menu.contains(e.target)) close()
  }
  menu.addEventListener('pointerleave', onLeave)
  doc.addEventListener('keydown', onKey)
  doc.addEventListener('pointerdown', onPress, true)
  return () => {
    menu.removeEventListener('pointerleave', onLeave)
    doc.removeEventListener('keydown', onKey)
    doc.removeEventListener('pointerdown', onPress, true)
  }
}

/** `closeMenuOn` while `open` is true and the menu element is mounted. */
export function useMenuClose(open: Ref<boolean>, menu: Ref<HTMLElement | null>): void {
  let stop: (() => void) | null = null
  const release = () => {
    stop?.()
    stop = null
  }
  watch(
    [open, menu],
    ([isOpen, el]) => {
      release()
      if (isOpen && el) stop = closeMenuOn(el, () => (open.value = false))
    },
    { flush: 'post' },
  )
  onBeforeUnmount(release)
}
