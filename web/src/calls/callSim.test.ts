import { describe, expect, it } from 'vitest'

import { runCallSim } from './testing/callSim'

// CALL_SIM_SEED=n replays one seed and shows its trace on failure; CALL_SIM_RUNS=n changes how many run.
const replay = process.env.CALL_SIM_SEED
const runs = Number(process.env.CALL_SIM_RUNS ?? 1_000)
const seeds = replay !== undefined ? [Number(replay)] : Array.from({ length: runs }, (_, i) => i + 1)

describe('multi-device call simulation', () => {
  it(`glare, endings elsewhere and group keys converge over ${seeds.length} seeds`, () => {
    const failing: string[] = []
    let converged = 0
    for (const seed of seeds) {
      const r = runCallSim(seed, { trace: replay !== undefined })
      converged += r.convergence.length
      if (!r.failures.length) continue
      failing.push(`seed ${seed} (replay: CALL_SIM_SEED=${seed}):\n  ${r.failures.join('\n  ')}`)
      if (r.trace.length) failing.push(r.trace.join('\n'))
    }
    expect(failing.slice(0, 5).join('\n')).toBe('')
    expect(converged).toBeGreaterThan(seeds.length)
  })

  it('replays a seed exactly', () => {
    expect(runCallSim(7)).toEqual(runCallSim(7))
  })
})
