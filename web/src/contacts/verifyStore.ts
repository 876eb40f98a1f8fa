import { defineStore } from 'pinia'

export const useVerifyStore = defineStore('verify', () => {
  async function load(): Promise<void> {}
  return { load }
})
