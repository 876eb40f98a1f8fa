import { defineStore } from 'pinia'

// Theme and locale preferences; the frame creates it at start so they apply from the first paint.
export const useSettingsStore = defineStore('settings', () => ({}))
