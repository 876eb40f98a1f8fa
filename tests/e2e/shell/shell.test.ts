import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join, resolve } from 'node:path'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { Desktop, Shell, freePort, missingBinaries, sleep, stubBin, until, webDist } from './desktopSession'

const missing = missingBinaries()
if (missing) console.warn(`shell tests skipped: ${missing}`)

function scriptHashes(dir: string): string[] {
  const out: string[] = []
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || !entry.name.endsWith('.js')) continue
    const bytes = readFileSync(join(entry.parentPath, entry.name))
    out.push(`'sha256-${createHash('sha256').update(bytes).digest('base64')}'`)
  }
  return out.sort()
}

function directive(policy: string, name: string): string[] {
  const entry = policy.split(';').map((d) => d.trim()).find((d) => d.startsWith(name + ' '))
  return entry ? entry.split(/\s+/).slice(1) : []
}

// The tray item as the stand-in host saw it register, driven over the session bus like a panel.
async function trayCall(desktop: Desktop, path: string, method: string, ...args: string[]) {
  const item = await until('the tray item', async () => desktop.trayItems[0])
  return desktop.tool('gdbus', ['call', '--session', '--dest', item, '--object-path', path, '--method', method, ...args])
}

describe.skipIf(missing)('desktop shell', () => {
  let desktop: Desktop
  let shell: Shell

  beforeAll(async () => {
    desktop = await Desktop.start()
    // Fake capture devices, so that only the permission decides whether capture starts.
    shell = Shell.launch(desktop, await freePort(), [], {
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream',
    })
    await shell.attach()
  })

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    await desktop?.stop()
  })

  it('serves every page under the policy with the hash of every script', async () => {
    const hashes = scriptHashes(webDist)
    expect(hashes.length).toBeGreaterThan(0)
    const read = `(() => {
      const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]')
      return { first: document.head.firstElementChild === meta, policy: meta && meta.content, fresh: !window.__seen }
    })()`
    const check = (page: { first: boolean; policy: string }) => {
      expect(page.first).toBe(true)
      expect(directive(page.policy, 'script-src').sort()).toEqual(["'self'", "'wasm-unsafe-eval'", ...hashes].sort())
      expect(directive(page.policy, 'style-src')).toEqual(["'self'", "'unsafe-inline'"])
      expect(directive(page.policy, 'frame-src')).toEqual(["'none'"])
      // frame-ancestors cannot live in a meta element (the engine ignores it with an error there).
      expect(page.policy.split(';')).toHaveLength(12)
      expect(directive(page.policy, 'frame-ancestors')).toEqual([])
    }
    const index = (await shell.evaluate(read)) as { first: boolean; policy: string; fresh: boolean }
    check(index)
    // The window as it looks right after start, for the record.
    mkdirSync(resolve(import.meta.dirname, '../../../build/reports'), { recursive: true })
    const shot = (await shell.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(import.meta.dirname, '../../../build/reports/shell-window.png'), Buffer.from(shot.data, 'base64'))

    // A reload of a deep in-app path is answered with the application page, policy included.
    await shell.evaluate(`window.__seen = true; location.assign('/chats'); true`)
    await until('the deep path to load', async () => ((await shell.evaluate('!window.__seen')) ? true : undefined))
    await shell.ready()
    const deep = (await shell.evaluate(read)) as { first: boolean; policy: string; fresh: boolean }
    expect(deep.fresh).toBe(true)
    check(deep)

  })

  it('refuses an inline script and a connection to an outside origin', async () => {
    const seen: string[] = []
    const outside = createServer((req, res) => {
      seen.push(req.url ?? '')
      res.end('reached')
    })
    await new Promise<void>((r) => outside.listen(0, '127.0.0.1', r))
    const { port } = outside.address() as AddressInfo
    try {
      const result = (await shell.evaluate(`(async () => {
        const violations = []
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective))
        const s = document.createElement('script')
        s.textContent = 'window.__inlineRan = true'
        document.head.appendChild(s)
        const fetched = await fetch('http://127.0.0.1:${port}/probe').then(() => 'loaded', (e) => e.name)
        await new Promise((r) => setTimeout(r, 200))
        return { inlineRan: window.__inlineRan === true, fetched, violations }
      })()`)) as { inlineRan: boolean; fetched: string; violations: string[] }
      expect(result.inlineRan).toBe(false)
      expect(result.fetched).toBe('TypeError')
      expect(result.violations).toEqual(expect.arrayContaining(['script-src-elem', 'connect-src']))
      expect(seen).toEqual([])
    } finally {
      outside.close()
    }
  })

  it('lets the page start blob workers, load data images and import its own scripts', async () => {
    const result = await shell.evaluate(`(async () => {
      const worker = await new Promise((r) => {
        const w = new Worker(URL.createObjectURL(new Blob(['postMessage(6 * 7)'], { type: 'text/javascript' })))
        w.onmessage = (e) => r(e.data)
        w.onerror = () => r('refused')
      })
      const image = await new Promise((r) => {
        const i = new Image()
        i.onload = () => r('loaded')
        i.onerror = () => r('refused')
        i.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='
      })
      const script = [...document.scripts].find((s) => s.type === 'module')
      const imported = await import(script.src).then(() => 'loaded', (e) => String(e))
      return { worker, image, imported }
    })()`)
    expect(result).toEqual({ worker: 42, image: 'loaded', imported: 'loaded' })
  })

  it('grants the page capture devices and saves its downloads', async () => {
    const capture = await shell.evaluate(`navigator.mediaDevices.getUserMedia({ audio: true, video: true })
      .then((s) => { const n = s.getTracks().length; s.getTracks().forEach((t) => t.stop()); return n }, (e) => e.name)`)
    expect(capture).toBe(2)
    const save = (text: string) =>
      shell.evaluate(`(() => {
        const a = document.createElement('a')
        a.href = URL.createObjectURL(new Blob([${JSON.stringify(text)}]))
        a.download = 'quvo-test.quvobackup'
        document.body.appendChild(a)
        a.click()
        a.remove()
        return true
      })()`)
    const downloads = join(desktop.env().HOME!, 'Downloads')
    const holds = (name: string, text: string) => async () => {
      const file = join(downloads, name)
      return existsSync(file) && readFileSync(file, 'utf8') === text ? true : undefined
    }
    await save('first backup')
    await until('the download', holds('quvo-test.quvobackup', 'first backup'))
    await save('second backup')
    await until('a second file beside the first', async () =>
      readdirSync(downloads).length === 2 ? true : undefined,
    )
    expect(readFileSync(join(downloads, 'quvo-test.quvobackup'), 'utf8')).toBe('first backup')
  })

  it('lets the page play sound before any click, so a call rings in the tray', async () => {
    const state = await shell.evaluate(`(async () => {
      const ctx = new AudioContext()
      await new Promise((r) => setTimeout(r, 300))
      const state = ctx.state
      await ctx.close()
      return state
    })()`)
    expect(state).toBe('running')
  })

  it('answers desktop_info', async () => {
    expect(await shell.invoke('desktop_info')).toEqual({
      ok: true,
      value: { version: '1.0.1', os: 'linux', autostart: false },
    })
  })

  it.each([
    ['plugin:notification|notify', { title: 'x', body: 'y' }],
    ['plugin:opener|open_url', { url: 'https://example.org/' }],
    ['plugin:event|emit', { event: 'quvo:links' }],
    ['plugin:window|close', {}],
    ['no_such_command', {}],
  ])('refuses %s with the access-control text', async (command, args) => {
    expect(await shell.invoke(command, args)).toEqual({ ok: false, error: `Command ${command} not allowed by ACL` })
  })

  it('refuses the facility namespaces in the page the same way', async () => {
    expect(await shell.evaluate(`__SHELL__.notification.sendNotification({ title: 'x' }).catch((e) => e)`)).toBe(
      'Command plugin:notification|notify not allowed by ACL',
    )
    expect(await shell.evaluate(`__SHELL__.event.emit('quvo:links', null).catch((e) => e)`)).toBe(
      'Command plugin:event|emit not allowed by ACL',
    )
  })

  it('answers malformed requests with an error text and keeps serving', async () => {
    // No release feed runs here: a task's failure text reaches the page as it stands.
    expect(await shell.invoke('update_check')).toEqual({
      ok: false,
      error: expect.stringMatching(/^Could not fetch the update manifest: /),
    })

    expect(await shell.invoke('set_unread', { count: -1 })).toEqual({
      ok: false,
      error: 'invalid args for command set_unread: count must be an unsigned 32-bit integer',
    })
    expect(await shell.invoke('set_unread', { count: 1.5 })).toMatchObject({ ok: false })
    expect(await shell.invoke('set_unread', {})).toEqual({
      ok: false,
      error: 'invalid args for command set_unread: missing required key count',
    })
    expect(await shell.invoke('notify_permission', { request: 'yes' })).toMatchObject({ ok: false })
    expect(await shell.invoke('notify', { title: 'x'.repeat(2_000_000), body: 'b'.repeat(100_000) })).toEqual({
      ok: true,
      value: null,
    })
    // A lone surrogate is no Unicode text.
    expect(await shell.invoke('notify', { title: 't', body: '\ud800 lone' })).toEqual({
      ok: false,
      error: 'invalid args for command notify: the arguments are not a valid JSON object',
    })
    expect(await shell.invoke('open_external', { url: 'file:///etc/passwd' })).toEqual({ ok: false, error: 'refused' })
    // A waiting command answers from its task; a malformed key never reaches the store.
    expect(await shell.invoke('keychain_set', { key: 'short' })).toEqual({ ok: false, error: 'local key: malformed' })
    expect(await shell.invoke('take_links')).toEqual({ ok: true, value: [] })
    expect(await shell.invoke('notify_permission', { request: false })).toEqual({ ok: true, value: 'granted' })
  })

  it('keeps the page from navigating to an outside address or opening windows', async () => {
    const windowsBefore = await desktop.windows('Quvo', false)
    await shell.evaluate(`window.open('https://example.org/'); true`)
    await sleep(300)
    const targets = (await (await fetch(`http://127.0.0.1:${shell.debugPort}/json`)).json()) as { url: string }[]
    expect(targets).toHaveLength(1)
    expect(await desktop.windows('Quvo', false)).toEqual(windowsBefore)
    await shell.evaluate(`location.href = 'https://example.org/'; true`)
    await sleep(500)
    expect(await shell.evaluate('location.origin')).toBe('quvo-app://localhost')
  })

  it('shows the unread count in the tray tooltip', async () => {
    const tooltip = async () =>
      trayCall(desktop, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip')
    expect(await tooltip()).toContain("'Quvo'")
    expect(await shell.invoke('set_unread', { count: 100 })).toEqual({ ok: true, value: null })
    expect(await tooltip()).toContain("'Quvo (99+)'")
    await shell.invoke('set_unread', { count: 3 })
    expect(await tooltip()).toContain("'Quvo (3)'")
  })

  it('hides on a close request and lives on; a left click on the tray brings it back', async () => {
    const visible = await desktop.windows('Quvo', true)
    expect(visible).toHaveLength(1)
    const [id] = visible
    await desktop.tool(stubBin, ['close', id])
    await until('the window to hide', async () => ((await desktop.windows('Quvo', true)).length === 0 ? true : undefined))
    expect(shell.process.exitCode).toBeNull()
    // The hidden page keeps running at full speed: a 100 ms interval is not slowed to 1 s.
    expect(await shell.evaluate(`document.visibilityState`)).toBe('hidden')
    const ticks = await shell.evaluate(`new Promise((r) => {
      let n = 0
      const t = setInterval(() => n++, 100)
      setTimeout(() => { clearInterval(t); r(n) }, 2000)
    })`)
    expect(ticks).toBeGreaterThanOrEqual(8)  // throttled: at most 2

    await trayCall(desktop, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.ContextMenu', '0', '0')
    await sleep(300)
    expect(await desktop.windows('Quvo', true)).toEqual([])

    await trayCall(desktop, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0')
    await until('the window to show', async () => ((await desktop.windows('Quvo', true)).length === 1 ? true : undefined))

    // The menu's "open" item brings it back too.
    await desktop.tool(stubBin, ['close', id])
    await until('the window to hide', async () => ((await desktop.windows('Quvo', true)).length === 0 ? true : undefined))
    const layout = await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]')
    const open = layout.match(/\((\d+), \{[^}]*'label': <'Open Quvo'>/)
    expect(open).toBeTruthy()
    await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.Event', open![1], 'clicked', '<0>', '0')
    await until('the window to show', async () => ((await desktop.windows('Quvo', true)).length === 1 ? true : undefined))
  })

  it('quits with status 0 from the tray menu, also while hidden', async () => {
    const [id] = await desktop.windows('Quvo', true)
    await desktop.tool(stubBin, ['close', id])
    await until('the window to hide', async () => ((await desktop.windows('Quvo', true)).length === 0 ? true : undefined))
    expect(await shell.invoke('set_tray_labels', { open: ' Öffnen & mehr\t', quit: 'Beenden' })).toEqual({ ok: true, value: null })
    const layout = await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]')
    // dbusmenu marks an accelerator with "_": the "&" stays a character of the label.
    expect(layout).toContain("'label': <'Öffnen _& mehr'>")
    const quit = layout.match(/\((\d+), \{[^}]*'label': <'Beenden'>/)
    expect(quit).toBeTruthy()
    await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.Event', quit![1], 'clicked', '<0>', '0')
    expect(await shell.exited).toBe(0)
  })
})

describe.skipIf(missing)('desktop shell start failures', () => {
  let desktop: Desktop
  beforeAll(async () => {
    desktop = await Desktop.start()
  })
  afterAll(async () => desktop?.stop())

  it.each([
    ['context', 'the generated application context failed during its creation'],
    ['window', 'Quvo 桌面端启动失败: window main: creation refused for a test'],
  ])('a failure while building the %s ends with status 101 before the loop', async (step, line) => {
    const shell = Shell.launch(desktop, await freePort(), [], { QUVO_TEST_FAIL_AT: step })
    expect(await shell.exited).toBe(101)
    expect(shell.stderr).toContain(line + '\n')
  })
})

describe.skipIf(missing)('desktop shell window state', () => {
  let desktop: Desktop
  beforeAll(async () => {
    desktop = await Desktop.start()
  })
  afterAll(async () => desktop?.stop())

  async function size(id: string) {
    const out = await desktop.tool('xdotool', ['getwindowgeometry', id])
    return out.match(/Geometry: (\d+x\d+)/)?.[1]
  }

  it('restores the saved size at the next start, also when starting hidden', async () => {
    const first = Shell.launch(desktop, await freePort())
    await first.attach()
    const [id] = await desktop.windows('Quvo', true)
    expect(await size(id)).toBe('1280x820')
    await desktop.tool('xdotool', ['windowsize', id, '1400', '900'])
    await until('the new size', async () => ((await size(id)) === '1400x900' ? true : undefined))
    await desktop.tool(stubBin, ['close', id])
    await until('the window to hide', async () => ((await desktop.windows('Quvo', true)).length === 0 ? true : undefined))
    const layout = await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]')
    const quit = layout.match(/\((\d+), \{[^}]*'label': <'Quit Quvo'>/)
    await trayCall(desktop, '/MenuBar', 'com.canonical.dbusmenu.Event', quit![1], 'clicked', '<0>', '0')
    expect(await first.exited).toBe(0)
    first.close()

    desktop.trayItems.length = 0
    const second = Shell.launch(desktop, await freePort(), ['--hidden'])
    await second.attach()
    await until('the tray item', async () => desktop.trayItems[0])
    expect(await desktop.windows('Quvo', true)).toEqual([])
    const [hiddenId] = await desktop.windows('Quvo', false)
    expect(await size(hiddenId)).toBe('1400x900')
    second.close()
    second.process.kill()
    await second.exited
  })
})
