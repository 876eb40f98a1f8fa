import { defineStore } from 'pinia'

export const useProfileStore = defineStore('profile', () => {
  async function loadMe(): Promise<void> {}
  return { loadMe }
})
