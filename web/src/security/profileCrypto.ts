import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { sha256 } from '../net/sha256'
import { KEY_FINGERPRINT_LABEL, PROFILE_BLOB_AAD_PREFIX, PROFILE_KEY_ID_LABEL } from './labels'

/** The key of a user's encrypted profile. */
export interface ProfileKey {
  key: string
  version: number
}

export interface AvatarRef {
  file_id: string
  key: string
  iv: string
  sha256: string
}

export interface ProfilePlain {
  name: string
  avatar?: AvatarRef
}

export const PROFILE_PLAIN_BYTES = 512
const NONCE_BYTES = 12
const TAG_BYTES = 16
const MAX_NAME = 64
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/

const utf8 = new TextEncoder()

function base64url16(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '').slice(0, 16)
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length)
  out.set(a)
  out.set(b, a.length)
  return out
}

function decode32(text: unknown): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== 'string') return null
  try {
    const bytes = base64ToBytes(text)
    return bytes.length === 32 ? (bytes as Uint8Array<ArrayBuffer>) : null
  } catch {
    return null
  }
}

async function aesKey(profileKey: string, use: 'encrypt' | 'decrypt') {
  const raw = decode32(profileKey)
  if (!raw) throw new Error('profile key must be 32 bytes')
  try {
    return await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, [use])
  } finally {
    raw.fill(0)
  }
}

const aad = (ownerId: string) => utf8.encode(PROFILE_BLOB_AAD_PREFIX + ownerId) as Uint8Array<ArrayBuffer>

/** The profile as a fixed-size blob: Base64 of nonce and AES-GCM ciphertext of 512 padded bytes. */
export async function encryptProfile(profileKey: string, ownerId: string, plain: ProfilePlain): Promise<string> {
  const members: ProfilePlain = { name: plain.name }
  if (plain.avatar) {
    const { file_id, key, iv, sha256: hash } = plain.avatar
    members.avatar = { file_id, key, iv, sha256: hash }
  }
  const text = utf8.encode(JSON.stringify(members))
  if (text.length > PROFILE_PLAIN_BYTES) throw new Error('profile too long')
  const padded = new Uint8Array(PROFILE_PLAIN_BYTES).fill(0x20)
  padded.set(text)
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES))
  const key = await aesKey(profileKey, 'encrypt')
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad(ownerId) }, key, padded)
  return bytesToBase64(concat(nonce, new Uint8Array(sealed)))
}

function isText(value: unknown): value is string {
  return typeof value === 'string'
}

export async function decryptProfile(profileKey: string, ownerId: string, blob: string): Promise<ProfilePlain> {
  const bytes = base64ToBytes(blob) as Uint8Array<ArrayBuffer>
  if (bytes.length < NONCE_BYTES + TAG_BYTES) throw new Error('profile blob too short')
  const key = await aesKey(profileKey, 'decrypt')
  const opened = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: bytes.subarray(0, NONCE_BYTES), additionalData: aad(ownerId) },
    key,
    bytes.subarray(NONCE_BYTES),
  )
  let value: unknown
  try {
    value = JSON.parse(new TextDecoder().decode(opened))
  } catch {
    throw new Error('bad profile')
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('bad profile')
  const record = value as Record<string, unknown>
  if (!isText(record.name)) throw new Error('bad profile')
  const plain: ProfilePlain = { name: record.name.slice(0, MAX_NAME) }
  const avatar = record.avatar
  if (avatar !== undefined && avatar !== null) {
    const a = avatar as Record<string, unknown>
    const { file_id: fileId, key, iv, sha256: hash } = a
    if (
      typeof avatar !== 'object' ||
      !isText(fileId) ||
      !FILE_ID.test(fileId) ||
      !isText(key) ||
      !isText(iv) ||
      !isText(hash)
    ) {
      throw new Error('bad avatar ref')
    }
    plain.avatar = { file_id: fileId, key, iv, sha256: hash }
  }
  return plain
}

/** The `kid` of a profile key: 16 base64url characters of a labelled hash of its bytes. */
export function profileKeyId(profileKey: string): string {
  const raw = base64ToBytes(profileKey)
  const digest = sha256(concat(utf8.encode(PROFILE_KEY_ID_LABEL), raw))
  raw.fill(0)
  return base64url16(digest)
}

/** 16 base64url characters over the label and the Ed25519 key's Base64 text. */
export function keyFingerprint(ed25519: string): string {
  return base64url16(sha256(utf8.encode(KEY_FINGERPRINT_LABEL + ed25519)))
}

/** A `profile_key` body with a 32-byte key and a safe non-negative version, else nothing. */
export function parseProfileKey(value: unknown): ProfileKey | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined
  const { key, version } = value as Record<string, unknown>
  const raw = decode32(key)
  if (!raw || typeof version !== 'number' || !Number.isSafeInteger(version) || version < 0) return undefined
  raw.fill(0)
  return { key: key as string, version }
}
