// The backup block on a page of its own, over a real local database, for the browser tests.
import '../../../../web/src/app/global.css'

import { createPinia } from 'pinia'
import { createApp } from 'vue'

import { bytesToBase64 } from '../../../../web/src/app/base64'
import { i18n } from '../../../../web/src/app/i18n'
import { useUiStore } from '../../../../web/src/app/uiStore'
import BackupSettings from '../../../../web/src/me/backup/BackupSettings.vue'
import { setBackupDeps, useBackupStore } from '../../../../web/src/me/backup/backupStore'
import { keepCopiesIn, localAttachmentCopy } from '../../../../web/src/me/backup/records'
import { encryptBlob, decryptBlob } from '../../../../web/src/messaging/attachmentCipher'
import type { AttachmentRef } from '../../../../web/src/messaging/attachmentRef'
import { LocalDb } from '../../../../web/src/security/localDb'

const params = new URLSearchParams(location.search)
const user = params.get('user') ?? 'alice'
// bench mode: files are made up on the fly and the written backup stays in the page
const benchMode = params.has('bench')
const light = params.get('theme') === 'light'
if (light) document.documentElement.dataset.theme = 'light'
document.body.style.color = light ? '#16161a' : '#ececf1'
let lastFile: Blob | null = null
let peakHeap = 0
const heapNow = () => (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0
// stands in for the server's file store: ciphertexts by file id
const uploaded = new Map<string, Uint8Array>()
let db: LocalDb

const pictureBytes = () => new Uint8Array(200_000).map((_, i) => (i * 7) % 251)

async function seed(): Promise<void> {
  const picture = pictureBytes()
  const sealed = await encryptBlob(picture)
  uploaded.set('img-1', sealed.ciphertext)
  const ref: AttachmentRef = {
    kind: 'image', file_id: 'img-1', name: 'cat.png', mime: 'image/png', size: picture.length,
    sha256: sealed.sha256, key: sealed.key, iv: sealed.iv, w: 10, h: 10,
  }
  await db.putConversation({ id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: 2, unread: 0, pinned: false, muted: false, draft: '' })
  const base = { conv_id: 'u:bob', sender_device: 'd1' }
  await db.putMessage({ ...base, id: 'm-text', ts: 1, status: 'read', sender_user: user, type: 'text', body: { text: 'hello Bob' } })
  await db.putMessage({ ...base, id: 'm-image', ts: 2, status: 'received', sender_user: 'bob', type: 'attachment', body: { ...ref } })
}

async function start(): Promise<void> {
  // a fixed data key, so that the database opens again after the page reloads
  const key = await crypto.subtle.importKey('raw', new Uint8Array(32).fill(3), 'AES-GCM', false, ['encrypt', 'decrypt'])
  db = await LocalDb.open(key, 'quvo-backup-e2e')
  setBackupDeps({
    db: () => db,
    userId: () => user,
    readReceipts: () => true,
    setReadReceipts: () => undefined,
    locale: () => 'en',
    setLocale: () => undefined,
    async fetchAttachment(ref) {
      if (benchMode) {
        // incompressible, as photos and videos are
        const out = new Uint8Array(ref.size)
        for (let i = 0; i < out.length; i += 65_536) crypto.getRandomValues(out.subarray(i, i + 65_536))
        return out
      }
      const c = uploaded.get(ref.file_id)
      return c ? decryptBlob(c, ref) : null
    },
    keepAttachment: (ref, ciphertext) => keepCopiesIn(db)(ref, ciphertext),
    download(file, name) {
      if (benchMode) {
        lastFile = file
        return
      }
      const url = URL.createObjectURL(new Blob([file], { type: 'application/octet-stream' }))
      const a = document.createElement('a')
      a.href = url
      a.download = name
      document.body.appendChild(a)
      a.click()
      a.remove()
      setTimeout(() => URL.revokeObjectURL(url), 60_000)
    },
    onAccountChange: () => undefined,
  })
  const pinia = createPinia()
  createApp(BackupSettings).use(pinia).use(i18n).mount('#app')
  const ui = useUiStore(pinia)
  const store = useBackupStore(pinia)
  setInterval(() => {
    peakHeap = Math.max(peakHeap, heapNow())
  }, 20)
  window.backupPage = {
    seed,
    toast: () => ui.toastText,
    count: () => db.countMessages(),
    message: async (id: string) => JSON.parse(JSON.stringify((await db.getMessage(id)) ?? null)),
    // the restored copy, opened as an attachment would be
    kept: async (id: string) => {
      const m = await db.getMessage('m-image')
      const copy = await localAttachmentCopy(db, id)
      return m && copy ? bytesToBase64(await decryptBlob(copy, m.body as AttachmentRef)) : null
    },
    picture: () => bytesToBase64(pictureBytes()),
    async benchSeed(messages: number, files: number, fileBytes: number) {
      const base = { conv_id: 'u:bob', sender_device: 'd1', sender_user: 'bob', status: 'received' }
      await db.putConversation({ id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: 1, unread: 0, pinned: false, muted: false, draft: '' })
      const writes: Promise<void>[] = []
      for (let i = 0; i < messages; i++) {
        const text = `message ${i} ` + 'lorem ipsum dolor sit amet '.repeat(1 + (i % 5))
        writes.push(db.putMessage({ ...base, id: `m${String(i).padStart(6, '0')}`, ts: i, type: 'text', body: { text } }))
        if (writes.length === 500) await Promise.all(writes.splice(0))
      }
      for (let i = 0; i < files; i++) {
        const ref = { kind: 'file', file_id: `f-${i}`, name: `f${i}.bin`, mime: 'application/octet-stream', size: fileBytes, sha256: 'x', key: 'x', iv: 'x' }
        writes.push(db.putMessage({ ...base, id: `a${String(i).padStart(6, '0')}`, ts: messages + i, type: 'attachment', body: ref }))
      }
      await Promise.all(writes)
      await store.setSecret('passphrase', 'a passphrase for the bench')
    },
    async benchCreate(withFiles: boolean) {
      peakHeap = heapNow()
      const start = performance.now()
      await store.create(withFiles)
      const ms = performance.now() - start
      return { ms, bytes: lastFile!.size, peak: Math.max(peakHeap, heapNow()) }
    },
    async benchRestore() {
      const key = await crypto.subtle.importKey('raw', new Uint8Array(32).fill(4), 'AES-GCM', false, ['encrypt', 'decrypt'])
      db = await LocalDb.open(key, `quvo-backup-bench-${Date.now()}`)
      peakHeap = heapNow()
      const start = performance.now()
      const stats = await store.restore(lastFile!, '')
      const ms = performance.now() - start
      return { ms, messages: stats.messages, peak: Math.max(peakHeap, heapNow()) }
    },
    heap: heapNow,
  }
}

declare global {
  interface Window {
    backupPage: {
      seed(): Promise<void>
      toast(): string
      count(): Promise<number>
      message(id: string): Promise<unknown>
      kept(id: string): Promise<string | null>
      picture(): string
      benchSeed(messages: number, files: number, fileBytes: number): Promise<void>
      benchCreate(withFiles: boolean): Promise<{ ms: number; bytes: number; peak: number }>
      benchRestore(): Promise<{ ms: number; messages: number; peak: number }>
      heap(): number
    }
  }
}

void start()
