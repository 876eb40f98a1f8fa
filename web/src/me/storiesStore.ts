import { defineStore } from 'pinia'

export const useStoriesStore = defineStore('stories', () => {
  async function init(): Promise<void> {}
  function clear(): void {}
  return { init, clear }
})
