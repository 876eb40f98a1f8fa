// The shell as a person runs it: a display, a session bus with a tray host and a real
// gnome-keyring, a stand-in API server on the port the build talks to (inside a private network
// namespace), and a DevTools connection that clicks and types like a person.
import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'

import { afterAll, beforeAll } from 'vitest'
import WebSocket from 'ws'

import { createServer as createApi, type RunningServer } from '../../../devserver/src/server.ts'
import { lines, missingBinaries, shellBin, sleep, stubBin, until, waitForLine } from '../shell/desktopSession.ts'
import { PrivateNet } from './privateNet.ts'

const run = promisify(execFile)
const root = resolve(import.meta.dirname, '../../..')
export const reports = join(root, 'build/reports/shell')
export const keyringPassword = 'quvo-test-password'

/** The API origin the web builds were made for (web/.env), whose port the namespace takes. */
export function builtApiPort(): number {
  const env = readFileSync(join(root, 'web/.env'), 'utf8')
  const base = process.env.VITE_API_BASE ?? env.match(/^VITE_API_BASE=(.*)$/m)?.[1]?.trim() ?? ''
  const url = new URL(base)
  if (url.hostname !== '127.0.0.1') throw new Error(`the build talks to ${base}, not to a loopback stand-in`)
  return Number(url.port || 80)
}

const SCREEN = { width: 1600, height: 1000 }

export interface RunOptions {
  powBits?: number
  keyring?: 'unlocked' | 'prompt'
}

/** One desktop session with its stand-in server; `launch` starts the shell in it. */
export class DesktopRun {
  readonly home = mkdtempSync(join(tmpdir(), 'quvo-run-'))
  display = ''
  busAddress = ''
  trayItems: string[] = []
  api!: RunningServer
  net!: PrivateNet
  private children: ChildProcess[] = []

  static async start(options: RunOptions = {}): Promise<DesktopRun> {
    const d = new DesktopRun()
    for (const dir of ['data', 'config', 'cache', 'run']) mkdirSync(join(d.home, dir), { recursive: true, mode: 0o700 })
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    d.children.push(xvfb)
    d.display = await new Promise<string>((r, reject) => {
      xvfb.stdio[3]?.on('data', (b: Buffer) => r(':' + b.toString().trim()))
      xvfb.once('exit', (c) => reject(new Error(`Xvfb exited (${c})`)))
    })
    // A bus on a socket file (abstract sockets stay in their network namespace), that starts no
    // services on demand: the keyring below is the only credential store.
    const busDir = join(d.home, 'bus')
    mkdirSync(busDir)
    writeFileSync(
      join(busDir, 'session.conf'),
      `<busconfig><type>session</type><listen>unix:dir=${busDir}</listen>` +
        '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>',
    )
    const bus = spawn('dbus-daemon', [`--config-file=${join(busDir, 'session.conf')}`, '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    d.children.push(bus)
    d.busAddress = (await waitForLine(bus, 'stdout', /^(unix:.*)$/))[1]!

    // The desktop's keyring daemon with no keyring yet. Unlocked: it creates the login keyring with
    // the password it is given, as a desktop log-in does. Prompt: the first item stored makes it
    // ask, through the desktop's prompt window, for the password of a new keyring.
    const unlock = (options.keyring ?? 'unlocked') === 'unlocked'
    const keyring = spawn('gnome-keyring-daemon', ['--foreground', ...(unlock ? ['--unlock'] : []), '--components=secrets'], {
      env: d.env(),
      stdio: ['pipe', 'ignore', 'ignore'],
    })
    keyring.stdin?.end(unlock ? keyringPassword : '')
    d.children.push(keyring)
    if (!unlock) d.keepPrompter()
    await until('the keyring on the bus', async () =>
      (await d.tool('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'])).includes('boolean true') || undefined,
    )

    const stub = spawn(stubBin, ['watcher'], { env: d.env(), stdio: ['ignore', 'pipe', 'inherit'] })
    d.children.push(stub)
    lines(stub, 'stdout', (l) => {
      if (l.startsWith('item ')) d.trayItems.push(l.slice(5))
    })
    await waitForLine(stub, 'stdout', /^ready$/)

    d.api = await createApi({
      port: 0,
      testMode: true,
      origins: ['quvo-app://localhost'],
      config: { powBits: options.powBits ?? 10 },
      // calls answer as on a server with media, so a group chat's call lookup finds no call
      loopbackMedia: true,
    })
    d.net = await PrivateNet.start()
    await d.net.expose(Number(new URL(d.api.url).port), builtApiPort())
    return d
  }

  // The keyring's prompt window comes from a prompter service that quits after a few idle
  // seconds; a desktop's bus starts it again on demand, this bus starts nothing, so the run does.
  private keepPrompter() {
    if (this.stopping) return
    const prompter = spawn('/usr/libexec/gcr-prompter', [], { env: this.env(), stdio: 'ignore' })
    this.children.push(prompter)
    prompter.once('exit', () => {
      this.children = this.children.filter((c) => c !== prompter)
      setTimeout(() => this.keepPrompter(), 100)
    })
  }

  private stopping = false

  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: join(this.home, 'run'),
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      ...extra,
    }
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1'
    return env
  }

  async tool(file: string, args: string[]): Promise<string> {
    const { stdout } = await run(file, args, { env: this.env() })
    return stdout
  }

  /** Object paths of the items in the keyring's default collection. */
  async keyringItems(): Promise<string[]> {
    const out = await this.tool('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
      '/org/freedesktop/secrets/aliases/default', '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.freedesktop.Secret.Collection', 'Items'])
    return out.match(/'\/org\/freedesktop\/secrets\/collection\/[^']+'/g) ?? []
  }

  keyringFiles(): string[] {
    const dir = join(this.home, 'data/keyrings')
    return existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.keyring')) : []
  }

  /** The stand-in's test mailbox: the last code sent to `email`. */
  async mailedCode(email: string): Promise<string> {
    const res = await fetch(`${this.api.url}/__test/mail?email=${encodeURIComponent(email)}`)
    if (res.status !== 200) throw new Error(`no mail for ${email}: ${res.status}`)
    return ((await res.json()) as { code: string }).code
  }

  private devtoolsPort: number | undefined

  /** Starts the shell inside the namespace, its DevTools on a fixed inside port reached from here. */
  async launch(args: string[] = []): Promise<RunningShell> {
    const inside = 9222
    const spawnedAt = Date.now()
    const child = spawn(this.net.enter()[0]!, [...this.net.enter().slice(1), shellBin, ...args], {
      env: this.env({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${inside}` }),
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    this.children.push(child)
    this.devtoolsPort ??= await this.net.reach(inside)
    return new RunningShell(child, this.devtoolsPort, spawnedAt)
  }

  /** Visible windows of an X11 class. */
  async windowsOf(windowClass: string): Promise<string[]> {
    try {
      return (await this.tool('xdotool', ['search', '--onlyvisible', '--class', windowClass])).split('\n').filter(Boolean)
    } catch {
      return []  // status 1: none
    }
  }

  /** The whole display as a PNG in the reports folder (ffmpeg's X11 grabber). */
  async screenshot(name: string): Promise<void> {
    mkdirSync(reports, { recursive: true })
    await run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${SCREEN.width}x${SCREEN.height}`,
      '-i', this.display, '-frames:v', '1', join(reports, `${name}.png`)], { env: this.env() })
  }

  /**
   * Answers the desktop's prompt for the password of a new keyring as a person does: the pointer
   * over the window (there is no window manager to give it the focus), the password typed twice,
   * Return. `shot` names a screenshot of the filled prompt.
   */
  async answerKeyringPrompt(password: string, shot?: string): Promise<void> {
    const id = await until('the keyring prompt', async () => (await this.windowsOf('gcr-prompter'))[0], 40_000)
    const geometry = await this.tool('xdotool', ['getwindowgeometry', id])
    const [, x, y] = geometry.match(/Position: (\d+),(\d+)/) ?? []
    const [, w, h] = geometry.match(/Geometry: (\d+)x(\d+)/) ?? []
    await this.tool('xdotool', ['mousemove', String(Number(x) + Number(w) / 2), String(Number(y) + Number(h) / 2)])
    await sleep(200)  // the entry takes the focus once the window is under the pointer
    await this.tool('xdotool', ['type', '--delay', '15', password])
    await this.tool('xdotool', ['key', 'Tab'])
    await this.tool('xdotool', ['type', '--delay', '15', password])
    if (shot) await this.screenshot(shot).catch(() => undefined)
    await this.tool('xdotool', ['key', 'Return'])
    await until('the prompt to close', async () => ((await this.windowsOf('gcr-prompter')).length === 0 ? true : undefined))
  }

  /** Clicks a tray menu item by its label, as a panel does over the bus. */
  async trayMenu(label: string): Promise<void> {
    const item = await until('the tray item', async () => this.trayItems.at(-1))
    const call = (path: string, method: string, ...args: string[]) =>
      this.tool('gdbus', ['call', '--session', '--dest', item, '--object-path', path, '--method', method, ...args])
    const layout = await call('/MenuBar', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]')
    const id = layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`))?.[1]
    if (!id) throw new Error(`no tray menu item "${label}" in ${layout}`)
    await call('/MenuBar', 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0')
  }

  async stop(): Promise<void> {
    this.stopping = true
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill()
    }
    await this.api?.close()
    await this.net?.stop()
    rmSync(this.home, { recursive: true, force: true })
  }
}

export interface PageProblem {
  kind: string
  text: string
}

/** A DevTools connection to a page: evaluate, input events, screenshots and page problems. */
export class PageDriver {
  problems: PageProblem[] = []
  private nextId = 1
  private pending = new Map<number, (msg: { result?: unknown; error?: { message: string } }) => void>()

  constructor(private readonly ws: WebSocket) {
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString())
      if (msg.id) {
        this.pending.get(msg.id)?.(msg)
        this.pending.delete(msg.id)
      } else this.onEvent(msg.method, msg.params)
    })
  }

  private onEvent(method: string, params: Record<string, any>) {
    if (method === 'Runtime.exceptionThrown') {
      const d = params.exceptionDetails
      this.problems.push({ kind: 'exception', text: d.exception?.description ?? d.text })
    } else if (method === 'Runtime.consoleAPICalled' && (params.type === 'error' || params.type === 'assert')) {
      const text = params.args.map((a: { value?: unknown; description?: string }) => a.value ?? a.description).join(' ')
      this.problems.push({ kind: 'console.' + params.type, text })
    } else if (method === 'Log.entryAdded' && params.entry.level === 'error') {
      this.problems.push({ kind: 'log.' + params.entry.source, text: `${params.entry.text} ${params.entry.url ?? ''}`.trim() })
    }
  }

  /** Starts reporting problems; the violation listener also covers documents loaded later. */
  async watch(): Promise<void> {
    await this.send('Runtime.enable')
    await this.send('Log.enable')
    await this.send('Page.enable')
    await this.send('Page.addScriptToEvaluateOnNewDocument', { source: VIOLATIONS })
    await this.evaluate(VIOLATIONS)
  }

  /** Problems seen so far, with the policy violations the page recorded. */
  async allProblems(): Promise<PageProblem[]> {
    const violations = ((await this.evaluate('window.__violations || []')) as string[]).map((text) => ({
      kind: 'policy',
      text,
    }))
    return [...this.problems, ...violations]
  }

  send(method: string, params: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
    return new Promise((resolvePromise, reject) => {
      const id = this.nextId++
      this.pending.set(id, (msg) =>
        msg.error ? reject(new Error(`${method}: ${msg.error.message}`)) : resolvePromise(msg.result as Record<string, unknown>),
      )
      this.ws.send(JSON.stringify({ id, method, params }))
    })
  }

  async evaluate(expression: string): Promise<unknown> {
    const r = (await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })) as {
      result: { value?: unknown }
      exceptionDetails?: { text: string; exception?: { description?: string } }
    }
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
    return r.result.value
  }

  /** Waits until `selector` matches a visible element. */
  async waitFor(selector: string, ms = 40_000): Promise<void> {
    await until(`"${selector}"`, async () => ((await this.evaluate(visible(selector))) ? true : undefined), ms)
  }

  /** Waits until `expression` is truthy in the page; `what` names it in the timeout. */
  async waitUntil(what: string, expression: string, ms = 30_000): Promise<void> {
    await until(what, async () => ((await this.evaluate(expression)) ? true : undefined), ms)
  }

  /** Pushes `path` on the mounted application's router. */
  go(path: string): Promise<unknown> {
    return this.evaluate(`document.querySelector('#app').__vue_app__.config.globalProperties.$router.push(${JSON.stringify(path)})`)
  }

  async visible(selector: string): Promise<boolean> {
    return (await this.evaluate(visible(selector))) === true
  }

  /** A left click in the middle of the element that `selector` matches, as a mouse gives it. */
  click(selector: string): Promise<void> {
    return this.clickOn(`document.querySelector(${JSON.stringify(selector)})`, `"${selector}"`)
  }

  /** Clicks the enabled button whose text is `label`. */
  clickButton(label: string): Promise<void> {
    return this.clickOn(
      `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)} && !b.disabled)`,
      `the button "${label}"`,
    )
  }

  // Waits for the element that `find` yields to be laid out, then presses and releases the left
  // button over its middle.
  private async clickOn(find: string, what: string): Promise<void> {
    const { x, y } = await until(what, async () =>
      (await this.evaluate(`(() => {
        const e = ${find}
        if (!e) return undefined
        e.scrollIntoView({ block: 'center' })
        const r = e.getBoundingClientRect()
        return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : undefined
      })()`)) as { x: number; y: number } | undefined,
    )
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount: 1 })
    }
  }

  /** Types text key by key into the focused element. */
  async type(text: string): Promise<void> {
    for (const ch of text) {
      await this.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch })
      await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch })
    }
  }

  async key(key: string, code = key, keyCode = 0): Promise<void> {
    await this.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, code, windowsVirtualKeyCode: keyCode })
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode })
  }

  /** Clicks into a field and types into it. */
  async fill(selector: string, text: string): Promise<void> {
    await this.click(selector)
    await this.type(text)
  }

  async screenshot(name: string): Promise<string> {
    mkdirSync(reports, { recursive: true })
    const shot = (await this.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    const file = join(reports, `${name}.png`)
    writeFileSync(file, Buffer.from(shot.data, 'base64'))
    return file
  }

  /** Keeps the page's client object as `window.__client` (see `exposeClient`). */
  exposeClient(): Promise<void> {
    return exposeClient((method, params) => this.send(method, params))
  }

  /** Runs `body` (an async function body) with `store`, the mounted application's store `id`. */
  store(id: string, body: string): Promise<unknown> {
    return this.evaluate(`(async () => {
      const app = document.querySelector('#app').__vue_app__
      const store = app.config.globalProperties.$pinia._s.get(${JSON.stringify(id)})
      if (!store) throw new Error('no store ${id}')
      ${body}
    })()`)
  }

  close() {
    this.ws.close()
  }
}

type Send = (method: string, params?: Record<string, unknown>) => Promise<any>

/**
 * The page has no global for its client object, and a test must not add one to the program. The
 * DevTools protocol shows closures' scopes, as the debugger's scope pane does: the auth store's
 * actions close over the client. Walks those scopes (a few levels, bounded) to the one object with
 * the client's members and keeps it as `window.__client` for later expressions.
 */
export async function exposeClient(send: Send): Promise<void> {
  const start = await send('Runtime.evaluate', {
    expression: `(() => {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('auth')
      return Object.values(store).filter((v) => typeof v === 'function')
    })()`,
  })
  const isClient = `function () {
    return !!this && typeof this === 'object' && 'messenger' in this && 'deviceId' in this && 'api' in this && 'contactIds' in this
  }`
  const props = async (objectId: string) =>
    (await send('Runtime.getProperties', { objectId, ownProperties: true })) as {
      result: { name: string; value?: { type: string; objectId?: string; description?: string } }[]
      internalProperties?: { name: string; value?: { objectId?: string } }[]
    }
  const seen = new Set<string>()
  let queue: string[] = (await props(start.result.objectId)).result
    .filter((p) => p.value?.type === 'function' && p.value.objectId)
    .map((p) => p.value!.objectId!)
  for (let depth = 0; depth < 4 && queue.length; depth++) {
    const next: string[] = []
    for (const fn of queue.slice(0, 200)) {
      const scopes = (await props(fn)).internalProperties?.find((p) => p.name === '[[Scopes]]')?.value?.objectId
      if (!scopes) continue
      for (const scope of (await props(scopes)).result) {
        const id = scope.value?.objectId
        if (!id || seen.has(id) || scope.value?.description === 'Global') continue
        seen.add(id)
        for (const v of (await props(id)).result) {
          const value = v.value
          if (!value?.objectId) continue
          if (value.type === 'function') next.push(value.objectId)
          else if (value.type === 'object') {
            const hit = await send('Runtime.callFunctionOn', { objectId: value.objectId, functionDeclaration: isClient, returnByValue: true })
            if (hit.result.value === true) {
              await send('Runtime.callFunctionOn', {
                objectId: value.objectId,
                functionDeclaration: 'function () { window.__client = this }',
              })
              return
            }
          }
        }
      }
    }
    queue = next
  }
  throw new Error('the page\'s client object was not found in the auth store\'s scopes')
}

const VIOLATIONS = `if (!window.__violations) {
  window.__violations = []
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI))
}`

function visible(selector: string): string {
  return `(() => {
    const e = document.querySelector(${JSON.stringify(selector)})
    if (!e) return false
    const r = e.getBoundingClientRect()
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'
  })()`
}

/** One shell process and the page it shows. */
export class RunningShell {
  stderr = ''
  page!: PageDriver
  readonly exited: Promise<number | null>

  constructor(
    readonly process: ChildProcess,
    private readonly devtoolsPort: number,
    readonly startedAt: number,
  ) {
    process.stderr?.on('data', (b: Buffer) => (this.stderr += b.toString()))
    this.exited = new Promise((r) => process.once('exit', (code) => r(code)))
  }

  /** Connects to the page as soon as it exists and starts watching it for problems. */
  async attach(): Promise<PageDriver> {
    const target = await until(
      'the page target',
      async () => {
        if (this.process.exitCode !== null) throw new Error(`the shell exited (${this.process.exitCode}): ${this.stderr}`)
        const list = (await (await fetch(`http://127.0.0.1:${this.devtoolsPort}/json`)).json()) as {
          type: string
          webSocketDebuggerUrl: string
        }[]
        return list.find((t) => t.type === 'page')
      },
      60_000,
    )
    const url = target.webSocketDebuggerUrl.replace(/^ws:\/\/[^/]+/, `ws://127.0.0.1:${this.devtoolsPort}`)
    const ws = new WebSocket(url)
    await new Promise((r, reject) => {
      ws.once('open', r)
      ws.once('error', reject)
    })
    this.page = new PageDriver(ws)
    await this.page.watch()
    return this.page
  }

  /** The shell's own answer to a command, as the page gets it. */
  invoke(command: string, args: unknown = {}): Promise<unknown> {
    return this.page.evaluate(
      `__SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})` +
        `.then(value => ({ ok: true, value }), error => ({ ok: false, error: String(error) }))`,
    )
  }

  async kill(): Promise<void> {
    this.page?.close()
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill()
    await this.exited
  }
}

/** Lets the intro leave (a key press skips it, as for a person) and waits until it has. */
export async function pastIntro(page: PageDriver): Promise<void> {
  await until('the intro to leave', async () => {
    if (!(await page.evaluate(`!!document.getElementById('intro')`))) return true
    await page.key('Escape', 'Escape', 27)
    await sleep(100)
    return undefined
  })
}

export { sleep, until }

/** Why a desktop suite cannot run here (tools or a private network missing), warned as `label` skipped. */
export function desktopSkip(label: string): string | undefined {
  const missing = missingBinaries() ?? PrivateNet.supported()
  if (missing) console.warn(`${label} skipped: ${missing}`)
  return missing
}

/** Signs up on the sign-in screen by e-mail code, as a person does; ends on the chats frame. */
export async function signUp(run: DesktopRun, page: PageDriver, email: string, name: string, shots = false) {
  await pastIntro(page)
  await page.waitFor('[data-view="AuthView"][data-step="email"]')
  if (shots) await page.screenshot('01-sign-in')
  await page.fill('input[name="email"]', email)
  await page.clickButton('Continue')
  await page.waitFor('[data-step="code"]')
  await page.click('input[name="digit-0"]')
  await page.type(await run.mailedCode(email))
  await page.waitFor('[data-step="profile"]')
  await page.fill('input[name="display-name"]', name)
  if (shots) await page.screenshot('02-profile')
  await page.clickButton('Start messaging')
  // The wizard shows a failed start on its step: report its text rather than a timeout.
  const outcome = await until(
    'the chats frame',
    async () =>
      (await page.evaluate(
        `document.querySelector('.shell') ? 'chats' : (document.querySelector('.auth-error')?.textContent.trim() || undefined)`,
      )) as string | undefined,
    45_000,
  )
  if (outcome !== 'chats') throw new Error(`sign-up stopped on the profile step: ${outcome}`)
}

/** Memory of a process and all its descendants, in KiB, from /proc/PID/smaps_rollup. */
export function processMemory(pid: number): { processes: number; rss: number; pss: number; shellRss: number; shellPss: number } {
  const children = new Map<number, number[]>()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      children.set(ppid, [...(children.get(ppid) ?? []), Number(name)])
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid]
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]!) ?? []))
  const field = (text: string, name: string) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0)
  let rss = 0
  let pss = 0
  let shellRss = 0
  let shellPss = 0
  for (const p of tree) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      rss += field(rollup, 'Rss')
      pss += field(rollup, 'Pss')
      if (p === pid) {
        shellRss = field(rollup, 'Rss')
        shellPss = field(rollup, 'Pss')
      }
    } catch {
      // gone meanwhile
    }
  }
  return { processes: tree.length, rss, pss, shellRss, shellPss }
}

export interface DesktopSuiteOptions extends RunOptions {
  /** Folder the suite writes screenshots into; made before the first test. */
  reports?: string
  /** Launch the shell and attach to its page before the first test too. */
  open?: boolean
}

export interface DesktopSuite {
  readonly run: DesktopRun
  /** The shell last opened, and its page. */
  readonly shell: RunningShell
  readonly page: PageDriver
  /** Launches the shell in the run and attaches to its page; the shell is killed with the suite. */
  open(args?: string[]): Promise<PageDriver>
  /** Stops `client` after the suite's tests, before the shell and the run; answers `client`. */
  keep<T extends { stop(): unknown }>(client: T): T
}

/**
 * Registers the suite's beforeAll and afterAll (call it inside the suite's describe): one desktop
 * run, started once, and the shells opened in it, ended after the last test.
 */
export function useDesktopSuite(options: DesktopSuiteOptions = {}): DesktopSuite {
  let run: DesktopRun | undefined
  let shell: RunningShell | undefined
  const shells: RunningShell[] = []
  const clients: { stop(): unknown }[] = []
  const need = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`${what} is not there yet`)
    return value
  }
  const suite: DesktopSuite = {
    get run() {
      return need(run, 'the desktop run')
    },
    get shell() {
      return need(shell, 'the shell')
    },
    get page() {
      return need(shell, 'the shell').page
    },
    open: async (args) => {
      shell = await need(run, 'the desktop run').launch(args)
      shells.push(shell)
      return shell.attach()
    },
    keep: (client) => {
      clients.push(client)
      return client
    },
  }
  beforeAll(async () => {
    if (options.reports) mkdirSync(options.reports, { recursive: true })
    run = await DesktopRun.start(options)
    if (options.open) await suite.open()
  }, 180_000)
  afterAll(async () => {
    for (const c of clients.splice(0)) c.stop()
    for (const s of shells.splice(0)) await s.kill()
    await run?.stop()
  })
  return suite
}
