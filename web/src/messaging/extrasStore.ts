import { defineStore } from 'pinia'

export const useExtrasStore = defineStore('extras', () => {
  async function init(): Promise<void> {}
  function clear(): void {}
  return { init, clear }
})
