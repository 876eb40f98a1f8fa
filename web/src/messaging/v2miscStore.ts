import { defineStore } from 'pinia'

export const useV2miscStore = defineStore('v2misc', () => {
  async function init(): Promise<void> {}
  return { init }
})
