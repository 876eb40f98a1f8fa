import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { afterEach, describe, expect, it } from 'vitest'

import type { RunningServer } from './server.ts'
import { client, signUp } from './contract/harness.ts'

const tsx = fileURLToPath(new URL('../../node_modules/tsx/dist/cli.mjs', import.meta.url))
const main = fileURLToPath(new URL('./main.ts', import.meta.url))

const started: ChildProcess[] = []
const dirs: string[] = []

afterEach(() => {
  for (const p of started.splice(0)) p.kill('SIGKILL')
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true })
})

/** Starts the server as `make run` does, on a free port; answers its address once it listens. */
async function run(env: Record<string, string>): Promise<{ proc: ChildProcess; url: string }> {
  const proc = spawn(process.execPath, [tsx, main], {
    env: { ...process.env, QUVO_DEVSERVER_PORT: '0', QUVO_DEVSERVER_TEST: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  started.push(proc)
  let out = ''
  const url = await new Promise<string>((resolve, reject) => {
    proc.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      const m = /listening on (http:\/\/\S+?),? /.exec(out)
      if (m) resolve(m[1]!)
    })
    proc.stderr!.on('data', (chunk: Buffer) => (out += chunk.toString()))
    proc.on('exit', (code) => reject(new Error(`devserver exited with ${code}: ${out}`)))
  })
  return { proc, url }
}

function stop(proc: ChildProcess): Promise<number | null> {
  return new Promise((resolve) => {
    proc.on('exit', (code) => resolve(code))
    proc.kill('SIGTERM')
  })
}

describe('the server process', () => {
  it('keeps accounts and sessions in its state file across a restart, making the file’s folder', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quvo-devserver-'))
    dirs.push(dir)
    const file = join(dir, 'not', 'yet', 'state.sqlite')
    const first = await run({ QUVO_DEVSERVER_DB: file })
    const server = { url: first.url } as RunningServer
    const ann = await signUp(server, 'ann@quvo.test', 'Ann')
    ann.api.stop()
    expect(await stop(first.proc)).toBe(0)

    const second = await run({ QUVO_DEVSERVER_DB: file })
    const again = client({ url: second.url } as RunningServer)
    again.api.setTokens(again.api.fromResponse(ann.grant))
    // the stored refresh token still works, and the device is the one signed in before
    await expect(again.api.refresh()).resolves.toBe(true)
    const { devices } = await again.api.devices()
    expect(devices.map((d) => d.id)).toEqual([ann.grant.device_id])
    expect(again.lost).toEqual([])
    again.api.stop()
    expect(await stop(second.proc)).toBe(0)
  }, 60_000) // two cold starts through tsx: seconds each on a busy machine
})
