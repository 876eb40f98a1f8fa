import { describe, expect, it } from 'vitest'

import { SerialQueue } from './serialQueue'
import { sleep } from './timing'

describe('SerialQueue', () => {
  it('starts each job only after every earlier job has settled', async () => {
    const queue = new SerialQueue()
    const log: string[] = []
    const job = (name: string, ms: number, fail = false) => async () => {
      log.push(`start ${name}`)
      await sleep(ms)
      log.push(`end ${name}`)
      if (fail) throw new Error(name)
      return name
    }
    const results = await Promise.allSettled([
      queue.run(job('a', 20)),
      queue.run(job('b', 1, true)),
      queue.run(job('c', 5)),
    ])
    expect(log).toEqual(['start a', 'end a', 'start b', 'end b', 'start c', 'end c'])
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'rejected', 'fulfilled'])
  })

  it('passes a failure to its caller and keeps going, also for jobs that throw synchronously', async () => {
    const queue = new SerialQueue()
    const failed = queue.run(() => {
      throw new Error('boom')
    })
    const next = queue.run(() => 42)
    await expect(failed).rejects.toThrow('boom')
    await expect(next).resolves.toBe(42)
  })
})
