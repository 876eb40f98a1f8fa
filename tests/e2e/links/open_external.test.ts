import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { afterAll, beforeAll, expect, it } from 'vitest'

import { connectPage, freePort, invoke, startSession, type Session, type ShellPage } from './session.ts'

// open_external through the system opener: a stand-in xdg-open records what it is handed.
let session: Session
let page: ShellPage
let opened: string

beforeAll(async () => {
  session = await startSession()
  const bin = join(session.home, 'bin')
  mkdirSync(bin)
  opened = join(session.home, 'opened.txt')
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`)
  chmodSync(join(bin, 'xdg-open'), 0o755)
  const port = await freePort()
  session.launch(['--hidden'], {
    PATH: `${bin}:${session.env.PATH}`,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  })
  page = await connectPage(port)
})

afterAll(async () => {
  page?.close()
  await session?.close()
})

const openedLines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [])

it.each([
  ['https:\\\\example.org\\a\\..\\b c', 'https://example.org/b%20c'],
  [' \thttps://exa\nmple.org/x?q="1"#f', 'https://example.org/x?q=%221%22#f'],
  ['HTTPS://Bücher.example/', 'https://xn--bcher-kva.example/'],
  ['https://example.org/a|b^c', 'https://example.org/a%7Cb%5Ec'],
  ['mailto:someone@example.org?subject=hi there', 'mailto:someone@example.org?subject=hi%20there'],
])('opens %j as the form that was checked', async (url, want) => {
  const before = openedLines().length
  expect(await invoke(page, 'open_external', { url })).toEqual({ ok: true, value: null })
  await expect.poll(() => openedLines().length, { timeout: 10_000 }).toBe(before + 1)
  expect(openedLines().at(-1)).toBe(want)
})

it.each([
  ['a file link', 'file:///etc/passwd'],
  ['a script link', 'javascript:alert(1)'],
  ['a user name', 'https://user@example.org/'],
  ['a password', 'https://:pw@example.org/'],
  ['the program\'s own scheme', 'quvo://add?u=1'],
  ['2049 bytes', `https://example.org/${'a'.repeat(2029)}`],
])('refuses %s and opens nothing', async (_name, url) => {
  const before = openedLines().length
  expect(await invoke(page, 'open_external', { url })).toEqual({ ok: false, error: 'refused' })
  await new Promise((r) => setTimeout(r, 300))
  expect(openedLines().length).toBe(before)
})
