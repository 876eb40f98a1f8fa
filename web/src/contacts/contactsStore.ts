import { defineStore } from 'pinia'
import { ref } from 'vue'

import type { UserSummary } from '../net/apiTypes'

export interface GroupMember {
  user: UserSummary
  role: 'owner' | 'admin' | 'member'
  muted_until?: string | null
  joined_at?: string
}

export interface Group {
  id: string
  name: string
  announcement?: string
  members: GroupMember[]
  settings?: Record<string, unknown>
}

export const useContactsStore = defineStore('contacts', () => {
  /** Number of contact requests waiting for an answer. */
  const pendingCount = ref(0)
  const contacts = ref<UserSummary[]>([])
  const groups = ref<Group[]>([])
  const loading = ref(false)

  async function loadLocal(): Promise<void> {}
  async function refreshAll(): Promise<void> {}
  async function loadContacts(): Promise<void> {}
  async function loadRequests(): Promise<void> {}
  /** Reloads my groups; rejects when the list could not be read. */
  async function loadGroups(): Promise<void> {}
  /** Reloads one group; rejects with the server's error (403 or 404: no longer mine). */
  async function reloadGroup(_id: string): Promise<void> {}
  async function loadJoinRequests(_groupId: string): Promise<void> {}

  /** The one name for a person in every view and notification. */
  function displayName(userId: string): string {
    return contacts.value.find((c) => c.id === userId)?.display_name || userId
  }
  function isContact(userId: string): boolean {
    return contacts.value.some((c) => c.id === userId)
  }
  function group(id: string): Group | undefined {
    return groups.value.find((g) => g.id === id)
  }

  function clear(): void {
    pendingCount.value = 0
    contacts.value = []
    groups.value = []
  }
  return {
    pendingCount,
    contacts,
    groups,
    loading,
    loadLocal,
    refreshAll,
    loadContacts,
    loadRequests,
    loadGroups,
    reloadGroup,
    loadJoinRequests,
    displayName,
    isContact,
    group,
    clear,
  }
})
