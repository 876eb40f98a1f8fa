import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'

import WebSocket from 'ws'

const run = promisify(execFile)
const root = resolve(import.meta.dirname, '../../..')

/** The shell's binary: build/src/quvo, or QUVO_SHELL_BIN. */
export const shellBin = process.env.QUVO_SHELL_BIN ?? join(root, 'build/src/quvo')
/** The desktop stand-in built beside it. */
export const stubBin = join(resolve(shellBin, '..'), 'quvo_desktop_stub')
/** The web build the shell embedded. */
export const webDist = process.env.QUVO_WEB_DIST ?? join(root, 'web/dist-desktop')

export function missingBinaries(): string | undefined {
  for (const bin of [shellBin, stubBin]) {
    if (!existsSync(bin)) return `${bin} is not built (cmake --build build)`
  }
  return undefined
}

/** Calls `onLine` for each complete line the child writes to `stream`. */
export function lines(child: ChildProcess, stream: 'stdout' | 'stderr', onLine: (l: string) => void) {
  let buffer = ''
  child[stream]?.on('data', (chunk: Buffer) => {
    buffer += chunk.toString()
    let at
    while ((at = buffer.indexOf('\n')) >= 0) {
      onLine(buffer.slice(0, at))
      buffer = buffer.slice(at + 1)
    }
  })
}

/** The first line of `stream` that matches, or a rejection when the child exits first. */
export function waitForLine(child: ChildProcess, stream: 'stdout' | 'stderr', match: RegExp) {
  return new Promise<RegExpMatchArray>((resolvePromise, reject) => {
    lines(child, stream, (l) => {
      const m = l.match(match)
      if (m) resolvePromise(m)
    })
    child.once('exit', (code) => reject(new Error(`exited (${code}) before ${match}`)))
  })
}

export async function freePort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  await new Promise((r) => server.close(r))
  return port
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until<T>(what: string, probe: () => Promise<T | undefined>, ms = 30_000) {
  const end = Date.now() + ms
  let last: unknown
  while (Date.now() < end) {
    try {
      const value = await probe()
      if (value !== undefined) return value
    } catch (e) {
      last = e
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`)
}

/**
 * A display (Xvfb), a private session bus and a stand-in tray host and notification service,
 * stopped together; `bare` leaves out the stand-ins (a desktop without a panel).
 */
export class Desktop {
  display = ''
  busAddress = ''
  trayItems: string[] = []
  private children: ChildProcess[] = []
  private home = Desktop.newHome()

  // The runtime folder holds the shell's single-instance socket: one per home, so shells of
  // other sessions on the machine neither answer nor replace it.
  private static newHome(): string {
    const home = mkdtempSync(join(tmpdir(), 'quvo-shell-'))
    mkdirSync(join(home, 'run'), { mode: 0o700 })
    return home
  }

  /** Starts the next process with empty home and data folders. */
  resetHome() {
    rmSync(this.home, { recursive: true, force: true })
    this.home = Desktop.newHome()
  }

  static async start(opts: { bare?: boolean } = {}): Promise<Desktop> {
    const d = new Desktop()
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    d.children.push(xvfb)
    d.display = await new Promise<string>((r, reject) => {
      xvfb.stdio[3]?.on('data', (b: Buffer) => r(':' + b.toString().trim()))
      xvfb.once('exit', (c) => reject(new Error(`Xvfb exited (${c})`)))
    })
    // A bus that starts no services on demand: a credential store it activated would run in the
    // test runner's home and could sit on an unlock prompt that nobody answers.
    const busConfig = join(mkdtempSync(join(tmpdir(), 'quvo-bus-')), 'session.conf')
    writeFileSync(
      busConfig,
      `<busconfig><type>session</type><listen>unix:tmpdir=${tmpdir()}</listen>` +
        '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>',
    )
    const bus = spawn('dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    d.children.push(bus)
    d.busAddress = (await waitForLine(bus, 'stdout', /^(unix:.*)$/))[1]
    if (opts.bare) return d
    const stub = spawn(stubBin, ['watcher'], { env: d.env(), stdio: ['ignore', 'pipe', 'inherit'] })
    d.children.push(stub)
    lines(stub, 'stdout', (l) => {
      if (l.startsWith('item ')) d.trayItems.push(l.slice(5))
    })
    await waitForLine(stub, 'stdout', /^ready$/)
    return d
  }

  /** Environment for a process of this session, with its own home and data folders. */
  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    return {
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
  }

  /** Runs a tool in this session and answers its standard output. */
  async tool(file: string, args: string[]): Promise<string> {
    const { stdout } = await run(file, args, { env: this.env() })
    return stdout
  }

  /** Window ids titled exactly `title`, only mapped ones when `visible`. */
  async windows(title: string, visible: boolean): Promise<string[]> {
    const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', `^${title}$`]
    try {
      return (await this.tool('xdotool', args)).split('\n').filter(Boolean)
    } catch {
      return []  // xdotool answers status 1 when nothing matches
    }
  }

  async stop() {
    for (const child of this.children.reverse()) child.kill()
    rmSync(this.home, { recursive: true, force: true })
  }
}

/** One running shell with a DevTools connection to its page. */
export class Shell {
  stderr = ''
  private ws?: WebSocket
  private nextId = 1
  private pending = new Map<number, (msg: { result?: unknown; error?: { message: string } }) => void>()
  readonly exited: Promise<number | null>

  private constructor(
    readonly process: ChildProcess,
    readonly debugPort: number,
  ) {
    process.stderr?.on('data', (b: Buffer) => (this.stderr += b.toString()))
    this.exited = new Promise((r) => process.once('exit', (code) => r(code)))
  }

  static launch(desktop: Desktop, debugPort: number, args: string[] = [], env: Record<string, string> = {}) {
    const child = spawn(shellBin, args, {
      env: desktop.env({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`, ...env }),
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    return new Shell(child, debugPort)
  }

  /** Connects to the page target once the page has loaded and __SHELL__ is there. */
  async attach() {
    const target = await until('the page target', async () => {
      const list = (await (await fetch(`http://127.0.0.1:${this.debugPort}/json`)).json()) as {
        type: string
        webSocketDebuggerUrl: string
      }[]
      return list.find((t) => t.type === 'page')
    })
    this.ws = new WebSocket(target.webSocketDebuggerUrl)
    await new Promise((r, reject) => {
      this.ws?.once('open', r)
      this.ws?.once('error', reject)
    })
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString())
      this.pending.get(msg.id)?.(msg)
      this.pending.delete(msg.id)
    })
    await this.ready()
  }

  async ready() {
    await until('the page to load', async () =>
      (await this.evaluate(`document.readyState === 'complete' && typeof __SHELL__ === 'object'`)) === true
        ? true
        : undefined,
    )
  }

  send(method: string, params: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
    return new Promise((resolvePromise, reject) => {
      const id = this.nextId++
      this.pending.set(id, (msg) =>
        msg.error ? reject(new Error(msg.error.message)) : resolvePromise(msg.result as Record<string, unknown>),
      )
      this.ws?.send(JSON.stringify({ id, method, params }))
    })
  }

  /** Evaluates an expression in the page, awaiting a promise, and answers its JSON value. */
  async evaluate(expression: string): Promise<unknown> {
    const r = (await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })) as {
      result: { value?: unknown }
      exceptionDetails?: { text: string; exception?: { description?: string } }
    }
    if (r.exceptionDetails) {
      throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
    }
    return r.result.value
  }

  /** The settled outcome of a __SHELL__ call: { ok, value } or { ok: false, error }. */
  invoke(command: string, args?: unknown) {
    return this.evaluate(
      `__SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})` +
        `.then(value => ({ ok: true, value }), error => ({ ok: false, error }))`,
    )
  }

  close() {
    this.ws?.close()
  }
}

export { until }
