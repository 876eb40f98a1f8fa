// Start-up and memory of the desktop program with a real session, measured in the shell:
//   - start to the sign-in screen (no stored session),
//   - start to the restored chats frame (a signed-in session, after quitting from the tray),
//   - memory after sign-in: PSS and RSS summed over the shell and all its web-engine processes
//     (from /proc/PID/smaps_rollup).
// Same desktop as the process suite (Xvfb, private bus and keyring, stand-in API server in a
// private network namespace; needs root). Times run from spawning the shell to the moment a
// DevTools poll (every 10 ms) first sees the screen. Not a test: it prints figures.
//
//   npx tsx tests/e2e/bench/shell_session.ts [starts]      (default 5 of each kind)
import { missingBinaries } from '../shell/desktopSession.ts'
import { DesktopRun, processMemory, signUp, sleep, type RunningShell } from '../process/desktopRun.ts'
import { PrivateNet } from '../process/privateNet.ts'

const starts = Number(process.argv[2] ?? 5)

async function seen(shell: RunningShell, expression: string): Promise<number> {
  for (;;) {
    if ((await shell.page.evaluate(expression)) === true) return Date.now() - shell.startedAt
    await sleep(10)
  }
}

const SIGN_IN = `!!document.querySelector('[data-view="AuthView"][data-step="email"] input[name="email"]')`
const CHATS = `!!document.querySelector('.shell') && location.pathname === '/chats'`

async function quit(run: DesktopRun, shell: RunningShell) {
  await run.trayMenu('Quit Quvo')
  await shell.exited
  shell.page.close()
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const mib = (kib: number) => (kib / 1024).toFixed(0)
const line = (label: string, xs: number[]) =>
  console.log(`  ${label.padEnd(36)} median ${median(xs)} ms  (min ${Math.min(...xs)}, max ${Math.max(...xs)}, n=${xs.length})`)

async function main() {
  const missing = missingBinaries() ?? PrivateNet.supported()
  if (missing) {
    console.error(`shell_session: ${missing}`)
    process.exit(1)
  }
  const run = await DesktopRun.start()
  const signInTimes: number[] = []
  const chatsTimes: number[] = []
  const memory: ReturnType<typeof processMemory>[] = []
  try {
    for (let i = 0; i < starts; i++) {
      const shell = await run.launch()
      await shell.attach()
      signInTimes.push(await seen(shell, SIGN_IN))
      if (i < starts - 1) await quit(run, shell)
      else {
        await signUp(run, shell.page, 'bench@example.com', 'Bench User')
        await sleep(3000)  // let the session settle (keys published, socket up, stores loaded)
        memory.push(processMemory(shell.process.pid!))
        await quit(run, shell)
      }
    }
    for (let i = 0; i < starts; i++) {
      const shell = await run.launch()
      await shell.attach()
      chatsTimes.push(await seen(shell, CHATS))
      await sleep(3000)
      memory.push(processMemory(shell.process.pid!))
      await quit(run, shell)
    }
  } finally {
    await run.stop()
  }
  console.log(`desktop program in the shell (${starts} starts of each kind)`)
  line('start to the sign-in screen', signInTimes)
  line('start to the restored chats frame', chatsTimes)
  const after = memory[0]!
  const restored = memory.slice(1)
  console.log(`  memory after sign-up (${after.processes} processes): PSS ${mib(after.pss)} MiB, RSS ${mib(after.rss)} MiB` +
    ` (shell process alone: PSS ${mib(after.shellPss)} MiB, RSS ${mib(after.shellRss)} MiB)`)
  console.log(`  memory after a restored start, median: PSS ${mib(median(restored.map((m) => m.pss)))} MiB,` +
    ` RSS ${mib(median(restored.map((m) => m.rss)))} MiB (RSS counts shared pages once per process)`)
}

await main()
