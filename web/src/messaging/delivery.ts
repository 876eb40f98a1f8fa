import { parseConvId } from './convId'
import { MAX_TARGET_ID } from './envelope'

/** A `deliver` frame's data: one encrypted envelope for this device. */
export interface Delivery {
  qid: string
  msg_id: string
  conv: string
  from_user: string
  from_device: string
  alg: string
  ciphertext: string
  ts?: number
  ephemeral?: true
  frank?: string
  frank_sig?: string
}

/** Ciphertexts beyond this are not decrypted; the relay refuses far smaller ones. */
export const MAX_CIPHERTEXT_CHARS = 1_048_576
const MAX_ID_CHARS = 128

const text = (v: unknown, max = MAX_ID_CHARS): v is string =>
  typeof v === 'string' && v.length > 0 && v.length <= max

function convParses(conv: string): boolean {
  try {
    parseConvId(conv)
    return true
  } catch {
    return false
  }
}

/**
 * The delivery when every member has its type, or null. `qid` is not required for ephemeral
 * deliveries, which are never acknowledged.
 */
export function readDelivery(d: Record<string, unknown>): Delivery | null {
  if (d.ephemeral !== true && !text(d.qid)) return null
  if (!text(d.msg_id, MAX_TARGET_ID) || !text(d.conv) || !convParses(d.conv)) return null
  if (!text(d.from_user) || !text(d.from_device) || !text(d.alg, 32)) return null
  if (typeof d.ciphertext !== 'string') return null
  if (d.ts !== undefined && (typeof d.ts !== 'number' || !Number.isFinite(d.ts))) return null
  const out: Delivery = {
    qid: typeof d.qid === 'string' ? d.qid : '',
    msg_id: d.msg_id,
    conv: d.conv,
    from_user: d.from_user,
    from_device: d.from_device,
    alg: d.alg,
    ciphertext: d.ciphertext,
  }
  if (typeof d.ts === 'number') out.ts = d.ts
  if (d.ephemeral === true) out.ephemeral = true
  if (typeof d.frank === 'string') out.frank = d.frank
  if (typeof d.frank_sig === 'string') out.frank_sig = d.frank_sig
  return out
}
