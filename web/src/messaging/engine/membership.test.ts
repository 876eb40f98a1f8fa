import { describe, expect, it } from 'vitest'

import { ApiError } from '../../net/apiError'
import { GroupMembers, MEMBER_REFRESH_GAP_MS } from './membership'

function members(answer: (fresh: boolean) => Promise<string[]>, limitMs = 1_000) {
  const clock = { now: 0 }
  const lookups: boolean[] = []
  const list = new GroupMembers(
    {
      memberIds: (_g, fresh) => {
        lookups.push(fresh === true)
        return answer(fresh === true)
      },
      roleOf: () => undefined,
    },
    () => clock.now,
    limitMs,
  )
  return { list, clock, lookups }
}

describe('group members', () => {
  it('asks again on a miss at most once per gap, and at once after a change', async () => {
    const { list, clock, lookups } = members(async () => ['bob'])
    expect(await list.has('g', 'bob')).toBe(true)
    expect(await list.has('g', 'eve')).toBe(false)
    expect(await list.has('g', 'eve')).toBe(false)
    expect(lookups).toEqual([false, false, true, false])
    clock.now += MEMBER_REFRESH_GAP_MS
    await list.has('g', 'eve')
    list.forget('g')
    await list.has('g', 'eve')
    expect(lookups.slice(4)).toEqual([false, true, false, true])
  })

  it.each([
    ['a group I cannot see has no members', () => Promise.reject(new ApiError(404, 'not_found', 'no')), false],
    ['a network failure is passed on', () => Promise.reject(new ApiError(0, 'network', 'offline')), 'offline'],
    ['a lookup that hangs ends at its limit', () => new Promise<string[]>(() => {}), 'timed out'],
  ] as const)('%s', async (_name, answer, want) => {
    const { list } = members(answer, 20)
    if (typeof want === 'boolean') expect(await list.has('g', 'bob')).toBe(want)
    else await expect(list.has('g', 'bob')).rejects.toThrow(want)
  })
})
