import { afterEach, describe, expect, it } from 'vitest'

import { connectPage, exitOf, freePort, invoke, startSession, type Session, type ShellPage } from './session.ts'

// A second copy, a start with "--hidden" and link intake, seen from the page: the web client
// drains the queue itself (take_links on "quvo:links" and at start) and keeps a contact link
// for after sign-in in sessionStorage.
let session: Session | undefined
let page: ShellPage | undefined

afterEach(async () => {
  page?.close()
  page = undefined
  await session?.close()
  session = undefined
})

async function startShell(args: string[], opts: { keyring?: boolean; tray?: boolean } = {}) {
  session = await startSession(opts)
  const port = await freePort()
  const first = session.launch(args, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` })
  page = await connectPage(port)
  // Count "quvo:links" events and record what take_links answers the page (the channel's
  // replies pass through JSON.parse) from here on.
  await page.evaluate(`window.__linkEvents = 0; window.__taken = [];
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      const value = parse.call(this, text, reviver);
      if (Array.isArray(value) && value.length && value.every((v) => typeof v === 'string' && /^(quvo|https):/.test(v))) {
        window.__taken.push(...value);
      }
      return value;
    };
    __SHELL__.event.listen('quvo:links', () => { window.__linkEvents++ }).then(() => true)`)
  return { first, page, session }
}

const linkEvents = (p: ShellPage) => p.evaluate<number>('window.__linkEvents')
const visibility = (p: ShellPage) => p.evaluate<string>('document.visibilityState')
const taken = (p: ShellPage) => p.evaluate<string[]>('window.__taken')
const pendingRoute = (p: ShellPage) =>
  p.evaluate<string | null>(`JSON.parse(sessionStorage.getItem('quvo.pendingAdd') ?? 'null')?.path ?? null`)

describe('link intake in the running shell', () => {
  it('a second copy with a quvo link hands it to the first and ends', async () => {
    const { first, page, session } = await startShell([])
    const second = session.launch(['QUVO://u/Alice'])
    expect(await exitOf(second, 20_000)).toBe(0)
    await expect.poll(() => linkEvents(page), { timeout: 10_000 }).toBeGreaterThan(0)
    // Delivered by the deep-link facility and by the arguments: queued once, normalised.
    await expect.poll(() => taken(page), { timeout: 10_000 }).toEqual(['quvo://u/Alice'])
    await expect.poll(() => pendingRoute(page), { timeout: 10_000 }).toBe('/add?u=alice')
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: [] })
    expect(first.exitCode).toBeNull()

    // Refused texts queue nothing and emit nothing; the copy still ends.
    const before = await linkEvents(page)
    const third = session.launch(['http://quvo.app/u/x', 'https://user@quvo.app/u/x', '--x'])
    expect(await exitOf(third, 20_000)).toBe(0)
    await new Promise((r) => setTimeout(r, 500))
    expect(await linkEvents(page)).toBe(before)
    expect(await taken(page)).toEqual(['quvo://u/Alice'])
  })

  it('"--hidden" with a link queues it and leaves the window hidden; a second start shows it', async () => {
    // Hidden only where a tray host can bring the window back.
    const { page, session } = await startShell(['--hidden', 'quvo://u/bob'], { tray: true })
    // The page took the start link when it came up.
    await expect.poll(() => pendingRoute(page), { timeout: 10_000 }).toBe('/add?u=bob')
    expect(await invoke(page, 'take_links')).toEqual({ ok: true, value: [] })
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

describe('navigations the shell refuses', () => {
  it('keep the page\'s listeners and its waiting answers: links still arrive after a tel: link', async () => {
    const { page, session } = await startShell(['--hidden'], { keyring: true })
    // Booted first: a navigation that starts while the document still loads stops its loading.
    await expect.poll(() => page.evaluate<string>('location.pathname'), { timeout: 20_000 }).toBe('/login')
    // A credential-store read is under way when the page tries to leave for a tel: link, an
    // outside address and a form post; none of them commits, so the page stays and keeps going.
    const answers = await page.evaluate<unknown[]>(`(() => {
      const reads = [1, 2, 3, 4, 5, 6, 7, 8].map(() =>
        __SHELL__.core.invoke('keychain_get', {}).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })))
      location.href = 'tel:+15550100'
      return new Promise((r) => setTimeout(r, 200)).then(() => {
        location.href = 'https://example.org/elsewhere'
        const form = document.createElement('form')
        form.method = 'post'
        form.action = 'https://example.org/submit'
        document.body.append(form)
        form.submit()
        return Promise.race([Promise.all(reads), new Promise((r) => setTimeout(() => r('no answer'), 15000))])
      })
    })()`)
    expect(answers).toHaveLength(8)
    for (const a of answers as { ok: boolean }[]) expect(a.ok).toBe(true)
    expect(await page.evaluate<string>('location.protocol')).toBe('quvo-app:')

    const second = session.launch(['quvo://u/carol'])
    expect(await exitOf(second, 20_000)).toBe(0)
    await expect.poll(() => linkEvents(page), { timeout: 10_000 }).toBeGreaterThan(0)
    await expect.poll(() => taken(page), { timeout: 10_000 }).toEqual(['quvo://u/carol'])
    await expect.poll(() => pendingRoute(page), { timeout: 10_000 }).toBe('/add?u=carol')
  })
})
