import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useTransferStore = defineStore('transfer', () => {
  const phase = ref('idle')
  async function init(): Promise<void> {}
  function clear(): void {
    phase.value = 'idle'
  }
  return { phase, init, clear }
})
