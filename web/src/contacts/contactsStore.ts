import { defineStore } from 'pinia'
import { ref } from 'vue'

/** One entry of the address book. */
export interface Contact {
  user_id: string
  username: string
  display_name: string
  alias: string
  blocked: boolean
}

export const useContactsStore = defineStore('contacts', () => {
  /** The address book by user id. */
  const contacts = ref<Record<string, Contact>>({})
  /** Number of contact requests waiting for an answer. */
  const pendingCount = ref(0)
  async function loadLocal(): Promise<void> {}
  async function refreshAll(): Promise<void> {}
  function clear(): void {
    contacts.value = {}
    pendingCount.value = 0
  }
  return { contacts, pendingCount, loadLocal, refreshAll, clear }
})
