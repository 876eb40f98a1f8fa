import { afterEach, describe, expect, it } from 'vitest'

import { connectPage, exitOf, freePort, invoke, startSession, type Session, type ShellPage } from './session.ts'

// A second copy, a start with "--hidden" and link intake, through the page's __SHELL__.
let session: Session | undefined
let page: ShellPage | undefined

afterEach(async () => {
  page?.close()
  page = undefined
  await session?.close()
  session = undefined
})

async function startShell(args: string[]) {
  session = await startSession()
  const port = await freePort()
  const first = session.launch(args, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` })
  page = await connectPage(port)
  // Count "quvo:links" events from here on.
  await page.evaluate(`window.__linkEvents = 0;
    __SHELL__.event.listen('quvo:links', () => { window.__linkEvents++ }).then(() => true)`)
  return { first, page, session }
}

const linkEvents = (p: ShellPage) => p.evaluate<number>('window.__linkEvents')
const visibility = (p: ShellPage) => p.evaluate<string>('document.visibilityState')

describe('link intake in the running shell', () => {
  it('a second copy with a quvo link hands it to the first and ends', async () => {
    const { first, page, session } = await startShell([])
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: [] })

    const second = session.launch(['QUVO://add?u=abc'])
    expect(await exitOf(second, 20_000)).toBe(0)
    await expect.poll(() => linkEvents(page), { timeout: 10_000 }).toBeGreaterThan(0)
    // Delivered by the deep-link facility and by the arguments: queued once, normalised.
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: ['quvo://add?u=abc'] })
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: [] })
    expect(first.exitCode).toBeNull()

    // Refused texts queue nothing and emit nothing; the copy still ends.
    const before = await linkEvents(page)
    const third = session.launch(['http://quvo.app/x', 'https://user@quvo.app/', '--x'])
    expect(await exitOf(third, 20_000)).toBe(0)
    await new Promise((r) => setTimeout(r, 500))
    expect(await linkEvents(page)).toBe(before)
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: [] })
  })

  it('"--hidden" with a link queues it and leaves the window hidden; a second start shows it', async () => {
    const { page, session } = await startShell(['--hidden', 'https://QUVO.app:443/g/x?y=1'])
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: ['https://quvo.app/g/x?y=1'] })
    expect(await visibility(page)).toBe('hidden')

    const second = session.launch([])
    expect(await exitOf(second, 20_000)).toBe(0)
    await expect.poll(() => visibility(page), { timeout: 10_000 }).toBe('visible')
    expect(await linkEvents(page)).toBe(0)
  })

  it('registers the quvo scheme for the user under the XDG folders', async () => {
    const { session } = await startShell(['--hidden'])
    const { readFileSync } = await import('node:fs')
    const data = session.env.XDG_DATA_HOME!
    const config = session.env.XDG_CONFIG_HOME!
    const mimeapps = readFileSync(`${config}/mimeapps.list`, 'utf8')
    const id = /x-scheme-handler\/quvo=(.+)\.desktop/.exec(mimeapps)?.[1]
    expect(id).toBeTruthy()
    const entry = readFileSync(`${data}/applications/${id}.desktop`, 'utf8')
    expect(entry).toContain('MimeType=x-scheme-handler/quvo;')
    expect(entry).toMatch(/^Exec=".*\/quvo" %u$/m)
  })
})
