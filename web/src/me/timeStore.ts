import { defineStore } from 'pinia'

export const useTimeStore = defineStore('time', () => {
  async function init(): Promise<void> {}
  return { init }
})
