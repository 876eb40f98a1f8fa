import { defineStore } from 'pinia'
import { ref } from 'vue'

import { errorText } from './errorText'

export const TOAST_MS = 3_000

export const useUiStore = defineStore('ui', () => {
  const toastText = ref('')
  const searchOpen = ref(false)
  const confirmText = ref('')
  let toastTimer: ReturnType<typeof setTimeout> | null = null
  let pending: ((value: boolean) => void) | null = null

  /** Shows a toast for 3 s; a new one replaces it and gets the full time. */
  function toast(text: string): void {
    toastText.value = text
    if (toastTimer !== null) clearTimeout(toastTimer)
    toastTimer = setTimeout(() => {
      toastText.value = ''
      toastTimer = null
    }, TOAST_MS)
  }

  function fail(error: unknown): void {
    toast(errorText(error))
  }

  /** Asks a yes/no question; a question still open is answered "no" first. */
  function ask(text: string): Promise<boolean> {
    if (pending) answer(false)
    confirmText.value = text
    return new Promise((resolve) => {
      pending = resolve
    })
  }

  function answer(value: boolean): void {
    const resolve = pending
    pending = null
    confirmText.value = ''
    resolve?.(value)
  }

  return { toastText, searchOpen, confirmText, toast, fail, ask, answer }
})
