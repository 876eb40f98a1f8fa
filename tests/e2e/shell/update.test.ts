import { execFile, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { Desktop, Shell, freePort, missingBinaries, shellBin, until } from './desktopSession'

const run = promisify(execFile)
const root = resolve(import.meta.dirname, '../../..')
// The build trusts this key and reads its manifest from the feed's port (scripts/build).
const buildKey = join(root, 'build/update-key/quvo.key')
const feedPort = 5187
const mark = Buffer.from('\nquvo-update-test-release\n')

const missing = missingBinaries() ?? (existsSync(buildKey) ? undefined : `${buildKey} is missing (make build)`)
if (missing) console.warn(`update tests skipped: ${missing}`)

/** The stand-in release feed: what `files` holds, on the loopback port the build reads. */
async function startFeed(files: Map<string, Buffer>): Promise<Server> {
  const server = createServer((req, res) => {
    if (req.url === '/desktop/moved') {
      res.writeHead(302, { Location: 'http://quvo.invalid/desktop/quvo' }).end()
      return
    }
    if (req.url === '/desktop/cut') {
      // Promises more than it sends, then hangs up.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 100_000 })
      res.write(Buffer.alloc(1000))
      setTimeout(() => res.socket?.destroy(), 50)
      return
    }
    const body = files.get(req.url ?? '')
    if (!body) {
      res.writeHead(404).end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length }).end(body)
  })
  await new Promise<void>((r) => server.listen(feedPort, '127.0.0.1', r))
  return server
}

/** A release made by scripts/release: its manifest (parsed) and package. */
async function release(version: string, program: string, key: string) {
  const out = mkdtempSync(join(tmpdir(), 'quvo-release-'))
  await run(join(root, 'scripts/release'), [version, program, key, `http://127.0.0.1:${feedPort}`, out])
  const manifest = JSON.parse(readFileSync(join(out, 'desktop/latest.json'), 'utf8'))
  const pkg = readFileSync(join(out, `desktop/quvo-${version}`))
  rmSync(out, { recursive: true, force: true })
  return { manifest, pkg }
}

/** Processes whose program is the file `exe`. */
function pidsOf(exe: string): number[] {
  const pids: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readlinkSync(`/proc/${entry}/exe`).replace(/ \(deleted\)$/, '') === exe) pids.push(Number(entry))
    } catch {
      // gone, or not ours to read
    }
  }
  return pids
}

describe.skipIf(missing)('launch at log-in and self-update', () => {
  let desktop: Desktop
  let shell: Shell
  let feed: Server
  let appDir: string
  let exe: string
  let debugPort: number
  const files = new Map<string, Buffer>()
  const later: number[] = []

  const setManifest = (m: unknown) => files.set('/desktop/latest.json', Buffer.from(JSON.stringify(m)))

  beforeAll(async () => {
    desktop = await Desktop.start()
    feed = await startFeed(files)
    // The program under test is a copy, since a good update replaces its file.
    appDir = mkdtempSync(join(tmpdir(), 'quvo-app-'))
    exe = join(appDir, 'quvo')
    copyFileSync(shellBin, exe)
    debugPort = await freePort()
    const child = spawn(exe, [], {
      env: desktop.env({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` }),
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    // Shell.launch always starts the built program; this wraps the copy the same way.
    shell = new (Shell as unknown as new (p: typeof child, port: number) => Shell)(child, debugPort)
    await shell.attach()
  })

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    for (const pid of [...later, ...(exe ? pidsOf(exe) : [])]) {
      try {
        process.kill(pid)
      } catch {
        // already ended
      }
    }
    await new Promise((r) => feed?.close(r))
    await desktop?.stop()
    if (appDir) rmSync(appDir, { recursive: true, force: true })
  })

  it('turns launch at log-in on with an entry that starts the program hidden, and off', async () => {
    const entry = join(desktop.env().XDG_CONFIG_HOME as string, 'autostart/im.quvo.desktop.desktop')
    expect(await shell.invoke('desktop_info')).toMatchObject({ ok: true, value: { autostart: false } })
    expect(await shell.invoke('autostart_set', { enabled: true })).toEqual({ ok: true, value: null })
    const text = readFileSync(entry, 'utf8')
    expect(text.split('\n')).toContain(`Exec="${exe}" --hidden`)
    expect(await shell.invoke('desktop_info')).toMatchObject({ ok: true, value: { autostart: true } })
    expect(await shell.invoke('autostart_set', { enabled: false })).toEqual({ ok: true, value: null })
    expect(existsSync(entry)).toBe(false)
    expect(await shell.invoke('desktop_info')).toMatchObject({ ok: true, value: { autostart: false } })
  })

  it('offers only a newer version, with notes "" when the manifest has none', async () => {
    const { manifest } = await release('1.0.1', exe, buildKey)
    setManifest(manifest)
    expect(await shell.invoke('update_check')).toEqual({ ok: true, value: null })
    const newer = (await release('1.0.2', exe, buildKey)).manifest
    delete newer.notes
    setManifest(newer)
    expect(await shell.invoke('update_check')).toEqual({ ok: true, value: { version: '1.0.2', notes: '' } })
    setManifest({ version: '1.0.2', platforms: { 'linux-x86_64': { url: 'https://x.test/q' } } })
    expect(await shell.invoke('update_check')).toEqual({ ok: false, error: 'the update manifest has no signature' })
    files.set('/desktop/latest.json', Buffer.alloc(2 << 20, 0x20))  // over the manifest's cap
    expect(await shell.invoke('update_check')).toEqual({
      ok: false,
      error: 'Could not fetch the update manifest: the answer is larger than 1048576 bytes',
    })
  })

  it('installs nothing when the download fails or the signature is wrong, and runs on', async () => {
    const before = readFileSync(exe)
    const { manifest } = await release('1.0.2', exe, buildKey)
    setManifest(manifest)  // its package is not on the feed
    expect(await shell.invoke('update_install')).toEqual({
      ok: false,
      error: 'Download request failed with status: 404',
    })

    const keys = mkdtempSync(join(tmpdir(), 'quvo-other-key-'))
    await run('minisign', ['-G', '-W', '-p', join(keys, 'k.pub'), '-s', join(keys, 'k.key')])
    const forged = await release('1.0.2', exe, join(keys, 'k.key'))
    rmSync(keys, { recursive: true, force: true })
    setManifest(forged.manifest)
    files.set('/desktop/quvo-1.0.2', Buffer.concat([forged.pkg, mark]))
    const r = (await shell.invoke('update_install')) as { ok: boolean; error: string }
    expect(r.ok).toBe(false)
    expect(r.error).toContain('the signature was made with another key')
    expect(readFileSync(exe).equals(before)).toBe(true)
    expect(readdirSync(appDir)).toEqual(['quvo'])
    expect(await shell.invoke('desktop_info')).toMatchObject({ ok: true })

    for (const [path, error] of [
      ['moved', 'Download failed: refused a redirect to http://quvo.invalid/desktop/quvo: not https'],
      ['cut', 'Download failed: the answer was cut off'],
    ]) {
      const m = structuredClone(manifest)
      m.platforms['linux-x86_64'].url = `http://127.0.0.1:${feedPort}/desktop/${path}`
      setManifest(m)
      const answer = (await shell.invoke('update_install')) as { ok: boolean; error: string }
      expect(answer.ok, path).toBe(false)
      expect(answer.error.startsWith(error), `${path}: ${answer.error}`).toBe(true)
    }
    expect(readFileSync(exe).equals(before)).toBe(true)

    setManifest((await release('1.0.1', exe, buildKey)).manifest)
    expect(await shell.invoke('update_install')).toEqual({ ok: false, error: 'no_update' })
  })

  it('replaces the program with a good package, ends with 0 and starts the new one', async () => {
    const marked = join(mkdtempSync(join(tmpdir(), 'quvo-marked-')), 'quvo')
    writeFileSync(marked, Buffer.concat([readFileSync(exe), mark]))
    const { manifest, pkg } = await release('1.0.2', marked, buildKey)
    rmSync(resolve(marked, '..'), { recursive: true, force: true })
    setManifest(manifest)
    files.set('/desktop/quvo-1.0.2', pkg)
    const oldPid = shell.process.pid
    void shell.invoke('update_install').catch(() => undefined)  // the program ends; no answer
    expect(await shell.exited).toBe(0)
    expect(readFileSync(exe).equals(pkg)).toBe(true)

    const next = await until('the new program', async () => pidsOf(exe).find((p) => p !== oldPid), 60_000)
    later.push(next)
    // The new program listens on the same DevTools port, and its page boots.
    const again = new (Shell as unknown as new (p: unknown, port: number) => Shell)(
      { stderr: null, once: () => undefined },
      debugPort,
    )
    await again.attach()
    expect(await again.invoke('desktop_info')).toMatchObject({ ok: true, value: { version: '1.0.1' } })
    again.close()
  })
})
