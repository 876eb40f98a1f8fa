import { defineStore } from 'pinia'
import { ref } from 'vue'

import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { newId } from '../app/ids'
import { useContactsStore } from '../contacts/contactsStore'
import type { Group } from '../contacts/groupRules'
import { useChatStore } from './chatStore'
import { seenKey } from './engine/core'
import {
  type HistoryDeps,
  type HistoryGroup,
  onMembersAdded,
  receiveHistory as receiveGroupHistory,
  shareHistory as shareGroupHistory,
} from './groupHistory'
import { downloadAttachment, uploadAttachment } from './media/transfer'
import { storeClient } from './storeClient'

export const CUSTOM_KV = 'custom_stickers'
export const CUSTOM_MAX = 50
export const CUSTOM_MAX_BYTES = 524_288
export const CUSTOM_SIDE = 512

export interface CustomSticker {
  id: string
  mime: 'image/png'
  data: string
  added: number
}

export function readCustom(v: unknown): CustomSticker[] {
  if (!Array.isArray(v)) return []
  const out: CustomSticker[] = []
  for (const e of v as unknown[]) {
    if (typeof e !== 'object' || e === null) continue
    const r = e as Record<string, unknown>
    if (typeof r.id !== 'string' || typeof r.data !== 'string' || typeof r.added !== 'number') continue
    out.push({ id: r.id, mime: 'image/png', data: r.data, added: r.added })
  }
  return out.slice(0, CUSTOM_MAX)
}

/** Puts the sticker first, drops older ones with the same picture or id, keeps 50. */
export function addCustom(list: readonly CustomSticker[], s: CustomSticker): CustomSticker[] {
  return [s, ...list.filter((x) => x.data !== s.data && x.id !== s.id)].slice(0, CUSTOM_MAX)
}

/** Decodes a picture and writes it as a PNG whose longest side is at most 512 px; null when undecodable. */
export async function encodeStickerPng(file: Blob): Promise<Uint8Array | null> {
  try {
    const bitmap = await createImageBitmap(file)
    const scale = Math.min(1, CUSTOM_SIDE / Math.max(bitmap.width, bitmap.height))
    const w = Math.max(1, Math.round(bitmap.width * scale))
    const h = Math.max(1, Math.round(bitmap.height * scale))
    const canvas = document.createElement('canvas')
    canvas.width = w
    canvas.height = h
    const ctx = canvas.getContext('2d')
    if (!ctx) return null
    ctx.drawImage(bitmap, 0, 0, w, h)
    bitmap.close?.()
    const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/png'))
    return blob ? new Uint8Array(await blob.arrayBuffer()) : null
  } catch {
    return null
  }
}

function historyGroup(g: Group | undefined, me: string): HistoryGroup | null {
  if (!g) return null
  const mine = g.members.find((m) => m.user.id === me)?.joined_at ?? g.joined_at
  return {
    history_n: g.settings?.history_n ?? 0,
    joinedAt: typeof mine === 'string' ? Date.parse(mine) : NaN,
    members: g.members.map((m) => m.user.id),
  }
}

/** Failures of history sharing go to the console by their message only: notices hold file keys. */
function reportHistory(err: unknown): void {
  console.warn('group history:', err instanceof Error ? err.message : 'failed')
}

const historyDeps = (): HistoryDeps => ({
  me: () => storeClient().user?.id ?? null,
  deviceId: () => (storeClient() as { deviceId?: string }).deviceId ?? '',
  db: () => storeClient().db,
  engineReady: () => !!storeClient().messenger?.sendGroupHistory,
  async group(groupId) {
    const contacts = useContactsStore()
    const me = storeClient().user?.id ?? ''
    const loaded = await contacts.loadGroup(groupId).catch(() => undefined)
    return historyGroup(loaded ?? contacts.groups[groupId], me)
  },
  takeGrants(groupId, userIds) {
    const contacts = useContactsStore()
    if (contacts.takeHistoryGrant(groupId, userIds)) return userIds
    return userIds.filter((id) => contacts.takeHistoryGrant(groupId, [id]))
  },
  async upload(data) {
    const ref = await uploadAttachment(storeClient().api, { data, name: 'history.json', mime: 'application/json', kind: 'file' })
    return { file_id: ref.file_id, key: ref.key, iv: ref.iv, sha256: ref.sha256, size: ref.size }
  },
  download: (ref) => downloadAttachment(storeClient().api, ref),
  async send(groupId, userIds, notice) {
    await storeClient().messenger?.sendGroupHistory?.(groupId, userIds, { ...notice })
  },
  serial(job) {
    const m = storeClient().messenger
    return m?.serially ? m.serially(job) : job()
  },
  seenKey: (m) => seenKey(m.sender_user, typeof m.sender_device === 'string' ? m.sender_device : '', m.id),
  async reloadChat(conv, stored) {
    const chat = useChatStore()
    await chat.ensureConversation(conv)
    chat.takeHistory(conv, stored)
    await chat.reloadFromDb()
  },
  now: () => Date.now(),
})

let historySubscribed = false

// Stickers: built-in sends and the custom collection; history for new group members.
export const useV2miscStore = defineStore('v2misc', () => {
  const custom = ref<CustomSticker[]>([])

  async function init(): Promise<void> {
    if (!historySubscribed) {
      historySubscribed = true
      const client = storeClient()
      client.on('event', (e) => {
        if ((e as { kind?: unknown }).kind !== 'group_members_added') return
        void onMembersAdded(historyDeps(), e as unknown as Record<string, unknown>).catch(reportHistory)
      })
      client.on('groupHistory', (groupId, from, notice, ts) => void receiveHistory(groupId, from, notice, ts))
    }
    custom.value = readCustom(await storeClient().db?.getKV(CUSTOM_KV).catch(() => undefined))
  }

  /** Sends the group's last n messages to users just added. */
  async function shareHistory(groupId: string, userIds: string[], n: number): Promise<void> {
    await shareGroupHistory(historyDeps(), groupId, userIds, n).catch(reportHistory)
  }

  /** Checks a history notice and imports its messages, marked as shared history. */
  async function receiveHistory(groupId: string, sharerId: string, notice: unknown, ts: number): Promise<void> {
    await receiveGroupHistory(historyDeps(), groupId, sharerId, notice, ts).catch(reportHistory)
  }

  async function save(): Promise<void> {
    await storeClient().db?.setKV(CUSTOM_KV, custom.value).catch(() => {})
  }

  async function sendSticker(conv: string, pack: string, id: string): Promise<void> {
    const chat = useChatStore()
    const ttl = chat.conversations[conv]?.ttl
    await storeClient().messenger?.sendMessage?.(conv, 'sticker', { pack, id }, undefined, {
      ttl: ttl ? ttl : undefined,
      whisper: chat.whisperFor(conv),
    })
  }

  /** A saved custom sticker, its picture uploaded as an image marked as a sticker. */
  async function sendCustom(conv: string, sticker: CustomSticker): Promise<void> {
    await useChatStore().sendCustom(conv, { data: base64ToBytes(sticker.data), mime: sticker.mime })
  }

  async function saveCustom(file: Blob): Promise<boolean> {
    const png = await encodeStickerPng(file)
    if (!png || png.length > CUSTOM_MAX_BYTES) return false
    custom.value = addCustom(custom.value, { id: newId(), mime: 'image/png', data: bytesToBase64(png), added: Date.now() })
    await save()
    return true
  }

  async function removeCustom(id: string): Promise<void> {
    custom.value = custom.value.filter((s) => s.id !== id)
    await save()
  }

  function clear(): void {
    custom.value = []
  }

  return { custom, init, clear, sendSticker, sendCustom, saveCustom, removeCustom, shareHistory, receiveHistory }
})
