import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { connect, createServer, type Server, type Socket } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

/**
 * A private network namespace on this machine. The shell's build talks to its API server on a
 * fixed loopback port; inside the namespace that port is the test's own, whatever else runs on the
 * machine. Ports cross the boundary through relays over Unix sockets in a private folder: `expose`
 * puts an outside port inside, `reach` makes an inside port reachable from outside.
 */
export class PrivateNet {
  private readonly dir = mkdtempSync(join(tmpdir(), 'quvo-net-'))
  private readonly outside: Server[] = []
  private readonly relays: ChildProcess[] = []
  private count = 0

  private constructor(private readonly holder: ChildProcess) {}

  /** Whether this process may make namespaces (root, as on CI). */
  static supported(): string | undefined {
    return process.getuid?.() === 0 ? undefined : 'a private network namespace needs root'
  }

  static async start(): Promise<PrivateNet> {
    const holder = spawn('unshare', ['--net', '--', 'sleep', '1000000'], { stdio: 'ignore' })
    const net = new PrivateNet(holder)
    // The namespace exists once the child runs sleep: wait for that, then bring loopback up.
    for (let i = 0; i < 100; i++) {
      try {
        await run('nsenter', [...net.enter(), 'ip', 'link', 'set', 'lo', 'up'])
        return net
      } catch {
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    holder.kill()
    throw new Error('could not set up a network namespace')
  }

  /** The command prefix that runs a program inside the namespace. */
  enter(): string[] {
    return ['nsenter', `--net=/proc/${this.holder.pid}/ns/net`, '--']
  }

  /** A shell script that runs `program` inside the namespace with its arguments. */
  wrapper(program: string): string {
    const file = join(this.dir, `in-net-${this.count++}`)
    writeFileSync(file, `#!/bin/sh\nexec ${this.enter().join(' ')} ${program} "$@"\n`)
    chmodSync(file, 0o755)
    return file
  }

  /** Makes 127.0.0.1:`outsidePort` answer inside the namespace on 127.0.0.1:`insidePort`. */
  async expose(outsidePort: number, insidePort = outsidePort): Promise<void> {
    const sock = join(this.dir, `in-${this.count++}.sock`)
    await this.listenOutside({ path: sock }, () => connect(outsidePort, '127.0.0.1'))
    await this.relay(`tcp:${insidePort}`, `unix:${sock}`)
  }

  /** Makes the namespace's 127.0.0.1:`insidePort` reachable from here; answers the outside port. */
  async reach(insidePort: number): Promise<number> {
    const sock = join(this.dir, `out-${this.count++}.sock`)
    await this.relay(`unix:${sock}`, `tcp:${insidePort}`)
    const server = await this.listenOutside({ port: 0, host: '127.0.0.1' }, () => connect(sock))
    const address = server.address()
    return typeof address === 'object' && address ? address.port : 0
  }

  async stop(): Promise<void> {
    for (const r of this.relays) r.kill()
    for (const s of this.outside) s.close()
    this.holder.kill()
    rmSync(this.dir, { recursive: true, force: true })
  }

  private async listenOutside(at: { path: string } | { port: number; host: string }, dial: () => Socket) {
    const server = createServer((client) => pipe(client, dial()))
    await new Promise<void>((r) => server.listen(at, r))
    this.outside.push(server)
    return server
  }

  // One relay process inside the namespace: listens on `from` and connects each client to `to`.
  private async relay(from: string, to: string): Promise<void> {
    const child = spawn(this.enter()[0]!, [...this.enter().slice(1), process.execPath, '-e', RELAY, from, to], {
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    this.relays.push(child)
    await new Promise<void>((resolve, reject) => {
      child.stdout?.once('data', () => resolve())
      child.once('exit', (code) => reject(new Error(`relay ${from} → ${to} exited (${code})`)))
    })
  }
}

function pipe(a: Socket, b: Socket) {
  a.pipe(b).pipe(a)
  const end = () => {
    a.destroy()
    b.destroy()
  }
  a.on('error', end).on('close', end)
  b.on('error', end).on('close', end)
}

const RELAY = `
const net = require('node:net')
const [from, to] = process.argv.slice(1)
const at = (s) => s.startsWith('unix:') ? { path: s.slice(5) } : { port: Number(s.slice(4)), host: '127.0.0.1' }
const server = net.createServer((client) => {
  const upstream = net.connect(at(to))
  client.pipe(upstream).pipe(client)
  const end = () => { client.destroy(); upstream.destroy() }
  client.on('error', end).on('close', end)
  upstream.on('error', end).on('close', end)
})
server.listen(at(from), () => process.stdout.write('ready\\n'))
`
