import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { isSupportedLocale } from '../../app/locales'
import { registerBusySources } from '../../app/update/reloadGate'
import { downloadAttachment } from '../../messaging/media/transfer'
import { useSettingsStore } from '../../messaging/settingsStore'
import { useAuthStore } from '../../net/authStore'
import { getClient } from '../../net/client'
import {
  type Argon2Runner,
  type BackupKdf,
  backupFileName,
  deriveKey,
  keyFits,
  type KeyRecord,
  readHeader,
  recordsToPayload,
  type SecretKind,
  unlock,
  writeBackup,
} from './codec'
import {
  type AttachmentFetcher,
  type AttachmentKeeper,
  type BackupDb,
  collectRecords,
  keepCopiesIn,
  restoreFile,
  type RestoreStats,
} from './records'

export const BACKUP_KEY_KV = 'backup_key'
export const BACKUP_LAST_KV = 'backup_last'
/** How long a written file's object address stays valid for the download. */
export const DOWNLOAD_RELEASE_MS = 60_000

/** The kept key as stored in the local database. */
interface BackupKeyRecord {
  secret: SecretKind
  kdf: BackupKdf
  key: string
  kc: string
}

/** What the store needs from the rest of the client; tests and the shell put their own. */
export interface BackupDeps {
  db(): BackupDb | null
  userId(): string | null
  readReceipts(): boolean
  setReadReceipts(on: boolean): void
  locale(): string
  setLocale(code: string): void
  /** Downloads and checks an attachment; null until attachments can be fetched. */
  fetchAttachment: AttachmentFetcher | null
  /** Keeps a restored attachment copy on the device; null to leave copies unused. */
  keepAttachment: AttachmentKeeper | null
  download(file: Blob, name: string): void
  /** Called with a function to run whenever the signed-in account ends or changes. */
  onAccountChange(reset: () => void): void
  runner?: Argon2Runner
}

function offerDownload(file: Blob, name: string): void {
  const url = URL.createObjectURL(new Blob([file], { type: 'application/octet-stream' }))
  const a = document.createElement('a')
  a.href = url
  a.download = name
  a.rel = 'noopener'
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_RELEASE_MS)
}

const pageDeps = (): BackupDeps => ({
  db: () => getClient().db,
  userId: () => getClient().user?.id ?? null,
  readReceipts: () => useSettingsStore().readReceipts,
  setReadReceipts: (on) => useSettingsStore().setReadReceipts(on),
  locale: () => useSettingsStore().locale,
  setLocale(code) {
    // the settings store keeps the choice and switches the catalogue
    useSettingsStore().locale = code
  },
  fetchAttachment: (ref) => downloadAttachment(getClient().api, ref),
  keepAttachment: (ref, ciphertext) => {
    const db = getClient().db
    return db ? keepCopiesIn(db)(ref, ciphertext) : Promise.resolve()
  },
  download: offerDownload,
  onAccountChange(reset) {
    const auth = useAuthStore()
    watch(
      () => auth.user?.id ?? null,
      (now, before) => {
        if (now !== before) reset()
      },
    )
  },
})

let depsOverride: BackupDeps | null = null

/** Replaces what the store uses; call before the store is first used. */
export function setBackupDeps(deps: BackupDeps | null): void {
  depsOverride = deps
}

function notReady(): Error {
  return new Error('not_ready')
}

export const useBackupStore = defineStore('backup', () => {
  const deps = depsOverride ?? pageDeps()
  const secretKind = ref<SecretKind | null>(null)
  const lastAt = ref<number | null>(null)
  const busy = ref(false)
  const progress = ref('')
  // a reload for a new build waits while a backup is written or restored
  registerBusySources({ backupBusy: () => busy.value })
  // the kept key and the account it belongs to
  let kept: KeyRecord | null = null
  let owner: string | null = null

  function dropKey(): void {
    kept?.key.fill(0)
    kept = null
    owner = null
    secretKind.value = null
  }

  function reset(): void {
    dropKey()
    lastAt.value = null
    progress.value = ''
  }
  deps.onAccountChange(reset)

  function keep(record: KeyRecord, user: string | null): void {
    if (kept && kept !== record) kept.key.fill(0)
    kept = record
    owner = user
    secretKind.value = record.secret
  }

  /** The kept key when it belongs to the signed-in account. */
  function keyFor(user: string): KeyRecord | null {
    return kept && owner === user ? kept : null
  }

  async function load(): Promise<void> {
    const db = deps.db()
    if (!db) return
    const user = deps.userId()
    const stored = await db.getKV<BackupKeyRecord>(BACKUP_KEY_KV)
    const last = await db.getKV<number>(BACKUP_LAST_KV)
    lastAt.value = typeof last === 'number' ? last : null
    if (!stored) {
      dropKey()
      return
    }
    keep({ secret: stored.secret, kdf: stored.kdf, key: base64ToBytes(stored.key), kc: stored.kc }, user)
  }

  async function setSecret(kind: SecretKind, text: string): Promise<void> {
    const db = deps.db()
    if (!db) throw notReady()
    busy.value = true
    try {
      const record = await deriveKey(kind, text, undefined, deps.runner)
      const stored: BackupKeyRecord = {
        secret: record.secret,
        kdf: record.kdf,
        key: bytesToBase64(record.key),
        kc: record.kc,
      }
      await db.setKV(BACKUP_KEY_KV, stored)
      keep(record, deps.userId())
    } finally {
      busy.value = false
    }
  }

  async function create(includeAttachments: boolean): Promise<void> {
    const db = deps.db()
    const user = deps.userId()
    const record = user ? keyFor(user) : null
    if (!db || !user || !record) throw notReady()
    busy.value = true
    progress.value = ''
    try {
      const time = Date.now()
      const records = collectRecords({
        userId: user,
        db,
        client: 'web',
        time,
        prefs: { read_receipts: deps.readReceipts(), locale: deps.locale() },
        fetchAttachment: includeAttachments ? deps.fetchAttachment : null,
        onProgress: (done, total) => {
          progress.value = `${done}/${total}`
        },
      })
      const file = await writeBackup(record, recordsToPayload(records), {
        chunk: 65_536,
        compress: true,
        time,
        client: 'web',
      })
      deps.download(file, backupFileName(time))
      await db.setKV(BACKUP_LAST_KV, time)
      lastAt.value = time
    } finally {
      busy.value = false
      progress.value = ''
    }
  }

  async function inspect(file: Blob): Promise<{ secret: SecretKind; needsSecret: boolean; created: number }> {
    const read = await readHeader(file)
    const user = deps.userId()
    const record = user ? keyFor(user) : null
    return { secret: read.header.secret, needsSecret: !(record && keyFits(record, read)), created: read.header.created }
  }

  async function restore(file: Blob, secret: string): Promise<RestoreStats> {
    const db = deps.db()
    const user = deps.userId()
    if (!db || !user) throw notReady()
    busy.value = true
    let opened: KeyRecord | null = null
    try {
      const read = await readHeader(file)
      const mine = keyFor(user)
      let key: Uint8Array
      if (!secret && mine && keyFits(mine, read)) key = mine.key
      else {
        opened = await unlock(read, secret, deps.runner)
        key = opened.key
      }
      const stats = await restoreFile(file, read, key, user, db, deps.keepAttachment)
      if (typeof stats.prefs.read_receipts === 'boolean') deps.setReadReceipts(stats.prefs.read_receipts)
      if (isSupportedLocale(stats.prefs.locale)) deps.setLocale(stats.prefs.locale)
      return stats
    } finally {
      opened?.key.fill(0)
      busy.value = false
    }
  }

  return { secretKind, lastAt, busy, progress, load, setSecret, create, inspect, restore, reset }
})
