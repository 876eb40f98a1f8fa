import { openDb } from './db/open.ts'
import { createServer } from './server.ts'

const port = Number(process.env.QUVO_DEVSERVER_PORT ?? 8787)
const testMode = process.env.QUVO_DEVSERVER_TEST === '1'
const db = openDb(process.env.QUVO_DEVSERVER_DB ?? ':memory:')

const server = await createServer({ db, testMode, port })
console.log(`devserver: listening on ${server.url}${testMode ? ' (test mode)' : ''}`)

for (const signal of ['SIGINT', 'SIGTERM'] as const) {
  process.on(signal, () => {
    void server.close().then(() => process.exit(0))
  })
}
