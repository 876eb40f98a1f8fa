import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import { groupMemberIds } from '../routes/groups.ts'

/** What a client learns of the call running in a group. */
export interface GroupCallInfo {
  call_id: string
  media: 'audio' | 'video'
  started_by: string
  participants: string[]
}

interface RunningCall {
  callId: string
  media: 'audio' | 'video'
  startedBy: string
  /** Participant identity (user ":" device) → when it last showed signs of life (ms). */
  seen: Map<string, number>
}

const userOf = (identity: string) => identity.slice(0, identity.indexOf(':'))

/**
 * One call per group, kept in memory: participants join with a call token, stay with heartbeats
 * and are dropped after two missed ones or when they leave the group; the call ends when empty.
 */
export class GroupCalls {
  private readonly calls = new Map<string, RunningCall>()

  constructor(private readonly ctx: Ctx) {}

  private get heartbeatMs(): number {
    return this.ctx.config.callHeartbeatSeconds * 1000
  }

  /** The group's call after dropping the silent and the departed; tells members when it changed. */
  private sweep(groupId: string): RunningCall | null {
    const call = this.calls.get(groupId)
    if (!call) return null
    const members = new Set(groupMemberIds(this.ctx, groupId))
    const now = this.ctx.clock.now()
    let changed = false
    for (const [identity, at] of call.seen) {
      if (now - at > 2 * this.heartbeatMs || !members.has(userOf(identity))) {
        call.seen.delete(identity)
        changed = true
      }
    }
    if (!call.seen.size) this.calls.delete(groupId)
    if (changed) this.tell(groupId)
    return this.calls.get(groupId) ?? null
  }

  private tell(groupId: string): void {
    for (const id of groupMemberIds(this.ctx, groupId)) {
      this.ctx.hub.eventToUser(id, { kind: 'group_updated', group_id: groupId })
    }
  }

  info(groupId: string): GroupCallInfo | null {
    const call = this.sweep(groupId)
    if (!call) return null
    return {
      call_id: call.callId,
      media: call.media,
      started_by: call.startedBy,
      participants: [...new Set([...call.seen.keys()].map(userOf))],
    }
  }

  /** Admits a participant to the group's call, starting it when none runs. */
  join(groupId: string, callId: string, media: 'audio' | 'video', identity: string): GroupCallInfo {
    const now = this.ctx.clock.now()
    let call = this.sweep(groupId)
    if (call && call.callId !== callId) {
      throw new ApiError(409, 'call_in_progress', 'another call is running in this group')
    }
    if (call && !call.seen.has(identity) && call.seen.size >= this.ctx.config.maxCallParticipants) {
      throw new ApiError(409, 'call_full', 'the call has as many participants as it admits')
    }
    const fresh = !call?.seen.has(identity)
    if (!call) {
      call = { callId, media, startedBy: userOf(identity), seen: new Map() }
      this.calls.set(groupId, call)
    }
    call.seen.set(identity, now)
    if (fresh) this.tell(groupId)
    return this.info(groupId)!
  }

  /** Keeps a participant in; answers the call as it stands (null when it is over). */
  heartbeat(groupId: string, callId: string, identity: string): GroupCallInfo | null {
    const call = this.sweep(groupId)
    if (call?.callId === callId && call.seen.has(identity)) call.seen.set(identity, this.ctx.clock.now())
    return this.info(groupId)
  }

  leave(groupId: string, callId: string, identity: string): void {
    const call = this.sweep(groupId)
    if (call?.callId !== callId || !call.seen.delete(identity)) return
    if (!call.seen.size) this.calls.delete(groupId)
    this.tell(groupId)
  }
}

const registries = new WeakMap<Ctx, GroupCalls>()

export function groupCalls(ctx: Ctx): GroupCalls {
  let r = registries.get(ctx)
  if (!r) registries.set(ctx, (r = new GroupCalls(ctx)))
  return r
}
