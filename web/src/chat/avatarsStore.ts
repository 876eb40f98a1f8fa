import { defineStore } from 'pinia'

export const useAvatarsStore = defineStore('avatars', () => {
  async function init(): Promise<void> {}
  return { init }
})
