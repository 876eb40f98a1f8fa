import { isApiError } from '../../net/apiError'
import type { EngineGroups } from './types'

/** Longest wait for a member list inside the inbound queue. */
export const MEMBER_LOOKUP_MS = 10_000
/** A sender missing from the cached list makes the list be fetched again at most this often. */
export const MEMBER_REFRESH_GAP_MS = 10_000

/** A member lookup that took longer than its limit; the delivery waits for the next connection. */
export class MemberLookupTimeout extends Error {
  readonly code = 'timeout'

  constructor() {
    super('group member lookup timed out')
  }
}

function withinLimit<T>(p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new MemberLookupTimeout()), ms)
  })
  return Promise.race([p, limit]).finally(() => clearTimeout(timer))
}

/**
 * Who may deliver into a group: the users of the cached member list, fetched once more when a
 * sender is missing from it. A group this account cannot see (403, 404) has no members for it.
 */
export class GroupMembers {
  private readonly refreshedAt = new Map<string, number>()

  constructor(
    private readonly groups: EngineGroups,
    private readonly now: () => number,
    private readonly limitMs = MEMBER_LOOKUP_MS,
  ) {}

  /** Rejects when the list cannot be had now (network, time limit). */
  async has(groupId: string, userId: string): Promise<boolean> {
    if ((await this.lookup(groupId, false)).includes(userId)) return true
    const last = this.refreshedAt.get(groupId)
    if (last !== undefined && this.now() - last < MEMBER_REFRESH_GAP_MS) return false
    this.refreshedAt.set(groupId, this.now())
    return (await this.lookup(groupId, true)).includes(userId)
  }

  /** After a change to the group, the next miss fetches the list again at once. */
  forget(groupId?: string): void {
    if (groupId === undefined) this.refreshedAt.clear()
    else this.refreshedAt.delete(groupId)
  }

  private async lookup(groupId: string, fresh: boolean): Promise<string[]> {
    try {
      return await withinLimit(Promise.resolve(this.groups.memberIds(groupId, fresh)), this.limitMs)
    } catch (err) {
      if (isApiError(err) && (err.status === 403 || err.status === 404)) return []
      throw err
    }
  }
}
