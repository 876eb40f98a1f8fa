import { ApiError } from '../../net/apiError'
import { parseConvId } from '../../messaging/convId'
import { maskSpoilers } from '../../messaging/spoilers'
import { type Translate, isolate } from './systemText'

/** The conversation id of a route parameter, or null when it names none. */
export function routeConv(param: unknown): string | null {
  const raw = Array.isArray(param) ? param[0] : param
  if (typeof raw !== 'string' || raw === '') return null
  // the router has decoded it once; a "%" left over is no id of ours
  const id = raw
  if (id.includes('%')) return null
  try {
    parseConvId(id)
  } catch {
    return null
  }
  return id
}

/** Only the server's "not yours" answers mean the group was left; anything else may pass. */
export function groupLoadLeaves(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 403 || error.status === 404)
}

/** The typing line for the users typing in a chat other than me. */
export function typingLine(
  users: readonly string[],
  me: string,
  on: boolean,
  nameOf: (u: string) => string,
  t: Translate,
): string {
  if (!on) return ''
  const others = users.filter((u) => u !== me)
  const name = (u: string) => isolate(nameOf(u))
  if (others.length === 0) return ''
  if (others.length === 1) return t('v13msg.typing.one', { name: name(others[0]!) })
  if (others.length === 2) return t('v13msg.typing.two', { a: name(others[0]!), b: name(others[1]!) })
  return t('v13msg.typing.many', { n: others.length })
}

/** The pinned bar's one-line preview of a message. */
export function pinPreview(m: { type: string; body: Record<string, unknown> }, t: Translate): string {
  const b = m.body
  if (m.type === 'poll' && typeof b.question === 'string') return t('v13msg.preview.poll', { q: b.question })
  if (typeof b.text === 'string') return maskSpoilers(b.text, b.entities)
  if (typeof b.name === 'string' && b.name) return b.name
  return t('v13msg.pin.attachment')
}
