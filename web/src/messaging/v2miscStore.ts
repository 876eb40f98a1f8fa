import { defineStore } from 'pinia'
import { ref } from 'vue'

import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { newId } from '../app/ids'
import { useChatStore } from './chatStore'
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

// Stickers: built-in sends and the custom collection.
export const useV2miscStore = defineStore('v2misc', () => {
  const custom = ref<CustomSticker[]>([])

  async function init(): Promise<void> {
    custom.value = readCustom(await storeClient().db?.getKV(CUSTOM_KV).catch(() => undefined))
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

  return { custom, init, clear, sendSticker, sendCustom, saveCustom, removeCustom }
})
