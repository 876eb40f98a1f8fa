import { openDb } from './db/open.ts'
import { createServer } from './server.ts'

const port = Number(process.env.QUVO_DEVSERVER_PORT ?? 8787)
const testMode = process.env.QUVO_DEVSERVER_TEST === '1'
const origins = (process.env.QUVO_DEVSERVER_ORIGINS ?? '').split(',').filter((o) => o.trim() !== '')
const rpId = process.env.QUVO_DEVSERVER_RP_ID
const db = openDb(process.env.QUVO_DEVSERVER_DB ?? ':memory:')

const server = await createServer({ db, testMode, port, origins, config: rpId ? { rpId } : {} })
console.log(`devserver: listening on ${server.url}${testMode ? ' (test mode)' : ''}`)

for (const signal of ['SIGINT', 'SIGTERM'] as const) {
  process.on(signal, () => {
    void server.close().then(() => process.exit(0))
  })
}
