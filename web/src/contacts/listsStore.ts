import { defineStore } from 'pinia'
import { ref } from 'vue'

import { clientEvents } from '../net/clientEvents'
import type { ChatFolder, MuteMode } from './listRules'
import { peopleClient } from './peopleClient'

export type PresenceState = 'recently' | 'week' | 'month' | 'long'
export interface PrivacySettings {
  last_seen: 'contacts' | 'nobody'
  add_code: string
}

export const PRESENCE_EVERY_MS = 300_000
const PRESENCE_STATES = new Set(['recently', 'week', 'month', 'long'])

function readPrivacy(v: unknown): PrivacySettings | null {
  if (typeof v !== 'object' || v === null) return null
  const o = v as Record<string, unknown>
  const lastSeen = o.last_seen === 'nobody' ? 'nobody' : 'contacts'
  const addCode = typeof o.add_code === 'string' && /^[0-9]{4}$/.test(o.add_code) ? o.add_code : ''
  return { last_seen: lastSeen, add_code: addCode }
}

// Synced folders, notes and mutes; the chat store reads the members below.
export const useListsStore = defineStore('lists', () => {
  const folders = ref<Record<string, ChatFolder>>({})
  /** The chosen folder's id, or "" for all chats. */
  const activeFolder = ref('')
  const mutes = ref<Record<string, MuteMode>>({})
  const presence = ref<Record<string, PresenceState>>({})
  const presenceHidden = ref(false)
  const privacy = ref<PrivacySettings | null>(null)
  let timer: ReturnType<typeof setInterval> | null = null
  let started = false
  let epoch = 0

  function muteModeOf(conv: string): MuteMode | undefined {
    return mutes.value[conv]
  }
  function setMute(conv: string, mode: MuteMode): void {
    mutes.value = { ...mutes.value, [conv]: mode }
  }

  async function loadPresence(): Promise<void> {
    const at = epoch
    if (!peopleClient().user) return
    try {
      const answer = (await peopleClient().api.presence()) as { presence?: unknown; hidden?: unknown } | undefined
      if (at !== epoch) return
      const next: Record<string, PresenceState> = {}
      const map = answer?.presence
      if (typeof map === 'object' && map !== null) {
        for (const [id, state] of Object.entries(map)) if (PRESENCE_STATES.has(state as string)) next[id] = state as PresenceState
      }
      presence.value = next
      presenceHidden.value = answer?.hidden === true
    } catch {
      // shown again at the next load
    }
  }

  async function loadPrivacy(): Promise<PrivacySettings | null> {
    const at = epoch
    const got = readPrivacy(await peopleClient().api.privacy())
    if (at === epoch && got) privacy.value = got
    return privacy.value
  }

  async function setPrivacy(partial: Partial<PrivacySettings>): Promise<PrivacySettings | null> {
    const at = epoch
    const got = readPrivacy(await peopleClient().api.setPrivacy({ ...partial }))
    if (at !== epoch) return null
    if (got) privacy.value = got
    if (partial.last_seen !== undefined) await loadPresence()
    return privacy.value
  }

  const onConnected = () => void loadPresence()

  async function init(): Promise<void> {
    if (started) return
    started = true
    clientEvents.addEventListener('connected', onConnected)
    timer = setInterval(onConnected, PRESENCE_EVERY_MS)
    await loadPresence()
  }

  function clear(): void {
    epoch++
    folders.value = {}
    activeFolder.value = ''
    mutes.value = {}
    presence.value = {}
    presenceHidden.value = false
    privacy.value = null
    if (timer) clearInterval(timer)
    timer = null
    clientEvents.removeEventListener('connected', onConnected)
    started = false
  }
  return {
    folders,
    activeFolder,
    mutes,
    presence,
    presenceHidden,
    privacy,
    muteModeOf,
    setMute,
    loadPresence,
    loadPrivacy,
    setPrivacy,
    init,
    clear,
  }
})
