import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import WebSocket from 'ws'

/** The built shell, or the one named by QUVO_SHELL_BIN. */
export const shellBin =
  process.env.QUVO_SHELL_BIN ?? fileURLToPath(new URL('../../../build/src/quvo', import.meta.url))

export const keyringPassword = 'quvo-test-password'

/** A private desktop: its own home and XDG folders, session bus, X display, optionally a keyring. */
export interface Session {
  home: string
  env: NodeJS.ProcessEnv
  launch(args: string[], extraEnv?: NodeJS.ProcessEnv): ChildProcess
  close(): Promise<void>
}

function firstLine(stream: NodeJS.ReadableStream): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = ''
    stream.on('data', (chunk: Buffer) => {
      text += chunk.toString()
      const nl = text.indexOf('\n')
      if (nl >= 0) resolve(text.slice(0, nl).trim())
    })
    stream.on('end', () => reject(new Error('stream ended before a line')))
  })
}

/** The desktop stand-in built beside the shell: a tray host (and notification service). */
const stubBin = join(dirname(shellBin), 'quvo_desktop_stub')

export async function startSession(opts: { keyring?: boolean; tray?: boolean } = {}): Promise<Session> {
  const home = mkdtempSync(join(tmpdir(), 'quvo-links-'))
  const dirs = { data: join(home, 'data'), config: join(home, 'config'), cache: join(home, 'cache'), run: join(home, 'run') }
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 })
  const base: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.run,
    LANG: 'C.UTF-8',
  }
  const children: ChildProcess[] = []

  // The bus lives as long as its child shell; the keyring daemon goes with the bus.
  const unlock = opts.keyring
    ? `printf '%s' '${keyringPassword}' | gnome-keyring-daemon --unlock --components=secrets >/dev/null;`
    : ''
  const bus = spawn(
    'dbus-run-session',
    ['--', 'sh', '-c', `${unlock} echo "$$ $DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000`],
    { env: base, stdio: ['ignore', 'pipe', 'ignore'] },
  )
  const [busChild, address] = (await firstLine(bus.stdout!)).split(' ')

  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    env: base,
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  children.push(xvfb)
  const display = await firstLine(xvfb.stdio[3] as NodeJS.ReadableStream)

  const env: NodeJS.ProcessEnv = { ...base, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: `:${display}` }
  if (opts.tray) {
    const stub = spawn(stubBin, ['watcher'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
    children.push(stub)
    const first = await firstLine(stub.stdout!)
    if (first !== 'ready') throw new Error(`desktop stand-in: ${first}`)
  }
  return {
    home,
    env,
    launch(args, extraEnv = {}) {
      const child = spawn(shellBin, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'ignore', 'pipe'] })
      children.push(child)
      return child
    },
    async close() {
      for (const child of children.reverse()) {
        if (child.exitCode === null && child.signalCode === null) {
          const gone = new Promise((resolve) => child.once('exit', resolve))
          child.kill('SIGTERM')
          await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))])
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
        }
      }
      // Ending the bus's child lets dbus-run-session stop the bus (and the keyring with it).
      const busGone = new Promise((resolve) => bus.once('exit', resolve))
      process.kill(Number(busChild), 'SIGTERM')
      await Promise.race([busGone, new Promise((r) => setTimeout(r, 3000))])
      if (bus.exitCode === null && bus.signalCode === null) bus.kill('SIGKILL')
      rmSync(home, { recursive: true, force: true })
    },
  }
}

/** Answers a free loopback port. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))))
    })
  })
}

export function exitOf(child: ChildProcess, ms: number): Promise<number | string> {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode)
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('still running'), ms)
    child.once('exit', (code, signal) => {
      clearTimeout(timer)
      resolve(code ?? String(signal))
    })
  })
}

/** The shell's page over the DevTools protocol. */
export interface ShellPage {
  evaluate<T>(expression: string): Promise<T>
  close(): void
}

export async function connectPage(port: number, timeoutMs = 30_000): Promise<ShellPage> {
  const deadline = Date.now() + timeoutMs
  let target: { webSocketDebuggerUrl: string } | undefined
  while (!target) {
    if (Date.now() > deadline) throw new Error('the shell page did not appear')
    try {
      const list = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()) as {
        type: string
        url: string
        webSocketDebuggerUrl: string
      }[]
      target = list.find((t) => t.type === 'page' && t.url.startsWith('quvo-app://'))
    } catch {
      // not listening yet
    }
    if (!target) await new Promise((r) => setTimeout(r, 200))
  }
  const ws = new WebSocket(target.webSocketDebuggerUrl)
  await new Promise((resolve, reject) => {
    ws.once('open', resolve)
    ws.once('error', reject)
  })
  let nextId = 1
  const waiting = new Map<number, (msg: { result?: { result?: { value?: unknown }; exceptionDetails?: unknown } }) => void>()
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString())
    waiting.get(msg.id)?.(msg)
    waiting.delete(msg.id)
  })
  const page: ShellPage = {
    evaluate<T>(expression: string) {
      const id = nextId++
      ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }))
      return new Promise<T>((resolve, reject) => {
        waiting.set(id, (msg) => {
          if (msg.result?.exceptionDetails) reject(new Error(JSON.stringify(msg.result.exceptionDetails)))
          else resolve(msg.result?.result?.value as T)
        })
      })
    },
    close: () => ws.close(),
  }
  // Ready once the host object answers.
  while ((await page.evaluate<string>('typeof window.__SHELL__')) !== 'object') {
    if (Date.now() > deadline) throw new Error('__SHELL__ did not appear')
    await new Promise((r) => setTimeout(r, 100))
  }
  return page
}

/** Runs `invoke` in the page: resolves to {ok, value} or {ok: false, error}. */
export function invoke(page: ShellPage, cmd: string, args: unknown = {}) {
  return page.evaluate<{ ok: boolean; value?: unknown; error?: unknown }>(
    `__SHELL__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
  )
}
