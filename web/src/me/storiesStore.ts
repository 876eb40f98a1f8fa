import { defineStore } from 'pinia'

export const useStoriesStore = defineStore('stories', () => {
  async function init(): Promise<void> {}
  return { init }
})
