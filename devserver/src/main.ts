import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'

import { openDb } from './db/open.ts'
import { createServer } from './server.ts'

const port = Number(process.env.QUVO_DEVSERVER_PORT ?? 8787)
const testMode = process.env.QUVO_DEVSERVER_TEST === '1'
const origins = (process.env.QUVO_DEVSERVER_ORIGINS ?? '').split(',').filter((o) => o.trim() !== '')
const rpId = process.env.QUVO_DEVSERVER_RP_ID
// A media server for calls: all three values, or none (calls then go through the loopback room).
const mediaUrl = process.env.QUVO_DEVSERVER_MEDIA_URL
const mediaKey = process.env.QUVO_DEVSERVER_MEDIA_API_KEY
const mediaSecret = process.env.QUVO_DEVSERVER_MEDIA_API_SECRET
const mediaSet = [mediaUrl, mediaKey, mediaSecret].filter((v) => v)
if (mediaSet.length !== 0 && mediaSet.length !== 3) {
  console.error('devserver: set all of QUVO_DEVSERVER_MEDIA_URL, _API_KEY and _API_SECRET, or none')
  process.exit(1)
}
if (mediaUrl && !/^wss?:\/\//.test(mediaUrl)) {
  console.error('devserver: QUVO_DEVSERVER_MEDIA_URL must start with ws:// or wss://')
  process.exit(1)
}
const media = mediaUrl && mediaKey && mediaSecret ? { url: mediaUrl, apiKey: mediaKey, apiSecret: mediaSecret } : undefined
const dbPath = process.env.QUVO_DEVSERVER_DB || ':memory:'
if (dbPath !== ':memory:') mkdirSync(dirname(dbPath), { recursive: true, mode: 0o700 })
const db = openDb(dbPath)
// uploaded files live beside a kept state file, else in a temporary folder
const blobDir = process.env.QUVO_DEVSERVER_BLOBS || (dbPath === ':memory:' ? undefined : join(dirname(dbPath), 'blobs'))
if (blobDir) mkdirSync(blobDir, { recursive: true, mode: 0o700 })

const server = await createServer({
  db,
  testMode,
  port,
  origins,
  blobDir,
  media,
  loopbackMedia: !media,
  config: rpId ? { rpId } : {},
})
const kept = dbPath === ':memory:' ? 'state in memory' : `state in ${dbPath}`
console.log(`devserver: listening on ${server.url}${testMode ? ' (test mode)' : ''}, ${kept}`)

let closing = false
for (const signal of ['SIGINT', 'SIGTERM'] as const) {
  process.on(signal, () => {
    if (closing) return
    closing = true
    void server.close().then(() => {
      db.close()
      process.exit(0)
    })
  })
}
