import { defineStore } from 'pinia'

// Auto-lock after idle time; the frame creates it at start.
export const useLockStore = defineStore('lock', () => ({}))
