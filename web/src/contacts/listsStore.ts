import { defineStore } from 'pinia'
import { ref } from 'vue'

import type { ChatFolder, MuteMode } from './listRules'

// Synced folders, notes and mutes; the chat store reads the members below.
export const useListsStore = defineStore('lists', () => {
  const folders = ref<Record<string, ChatFolder>>({})
  /** The chosen folder's id, or "" for all chats. */
  const activeFolder = ref('')
  const mutes = ref<Record<string, MuteMode>>({})

  function muteModeOf(conv: string): MuteMode | undefined {
    return mutes.value[conv]
  }
  function setMute(conv: string, mode: MuteMode): void {
    mutes.value = { ...mutes.value, [conv]: mode }
  }
  async function init(): Promise<void> {}
  function clear(): void {
    folders.value = {}
    activeFolder.value = ''
    mutes.value = {}
  }
  return { folders, activeFolder, mutes, muteModeOf, setMute, init, clear }
})
