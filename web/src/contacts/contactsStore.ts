import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useContactsStore = defineStore('contacts', () => {
  /** Number of contact requests waiting for an answer. */
  const pendingCount = ref(0)
  async function loadLocal(): Promise<void> {}
  async function refreshAll(): Promise<void> {}
  function clear(): void {
    pendingCount.value = 0
  }
  return { pendingCount, loadLocal, refreshAll, clear }
})
