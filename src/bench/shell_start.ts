// Cold start of the desktop shell to the web client's first paint, and the memory of the shell
// with the client loaded (the shell and its web-engine processes). Each start gets a fresh
// profile. Run: npx tsx src/bench/shell_start.ts [starts]   (QUVO_SHELL_BIN picks the binary)
import { readFileSync, readdirSync } from 'node:fs'

import { Desktop, Shell, freePort, missingBinaries, sleep } from '../../tests/e2e/shell/desktopSession'

function kib(file: string, field: string): number {
  const m = readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))
  return m ? Number(m[1]) : 0
}

// The process and all its descendants.
function tree(root: number): number[] {
  const parents = new Map<number, number[]>()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      parents.set(ppid, [...(parents.get(ppid) ?? []), Number(name)])
    } catch {
      // gone meanwhile
    }
  }
  const out = [root]
  for (let i = 0; i < out.length; i++) out.push(...(parents.get(out[i]) ?? []))
  return out
}

function memory(pid: number) {
  let rss = 0
  let pss = 0
  for (const p of tree(pid)) {
    try {
      rss += kib(`/proc/${p}/status`, 'VmRSS')
      pss += kib(`/proc/${p}/smaps_rollup`, 'Pss')
    } catch {
      // gone meanwhile
    }
  }
  return { shellRss: kib(`/proc/${pid}/status`, 'VmRSS'), rss, pss, processes: tree(pid).length }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function main() {
  const missing = missingBinaries()
  if (missing) {
    console.error(`shell_start: ${missing}`)
    process.exit(1)
  }
  const starts = Number(process.argv[2] ?? 5)
  const desktop = await Desktop.start()
  const paint: number[] = []
  const ready: number[] = []
  const mem: ReturnType<typeof memory>[] = []
  try {
    for (let i = 0; i < starts; i++) {
      const spawned = Date.now()
      const shell = Shell.launch(desktop, await freePort())
      await shell.attach()
      const t = (await shell.evaluate(`new Promise((resolve) => {
        const read = () => {
          const fcp = performance.getEntriesByName('first-contentful-paint')[0]
          if (fcp) resolve({ origin: performance.timeOrigin, fcp: fcp.startTime, load: performance.getEntriesByType('navigation')[0].loadEventEnd })
          else setTimeout(read, 20)
        }
        read()
      })`)) as { origin: number; fcp: number; load: number }
      paint.push(t.origin + t.fcp - spawned)
      ready.push(t.origin + t.load - spawned)
      await sleep(1500)  // let the page settle before reading memory
      if (shell.process.pid) mem.push(memory(shell.process.pid))
      shell.close()
      shell.process.kill()
      await shell.exited
      desktop.resetHome()
    }
  } finally {
    await desktop.stop()
  }
  const mib = (k: number) => (k / 1024).toFixed(1)
  console.log(`shell start over ${starts} cold starts (fresh profile each)`)
  console.log(`  start to first contentful paint: median ${median(paint).toFixed(0)} ms, min ${Math.min(...paint).toFixed(0)} ms, max ${Math.max(...paint).toFixed(0)} ms`)
  console.log(`  start to page load event:        median ${median(ready).toFixed(0)} ms`)
  const m = mem[mem.length - 1]
  console.log(`  memory with the client loaded (${m.processes} processes):`)
  console.log(`    shell process RSS  ${mib(median(mem.map((x) => x.shellRss)))} MiB`)
  console.log(`    all processes RSS  ${mib(median(mem.map((x) => x.rss)))} MiB (shared pages counted per process)`)
  console.log(`    all processes PSS  ${mib(median(mem.map((x) => x.pss)))} MiB`)
}

await main()
