import { ApiError } from './errors.ts'

export type Body = Record<string, unknown>

function bad(message: string): never {
  throw new ApiError(400, 'bad_request', message)
}

export function isObject(value: unknown): value is Body {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function text(body: Body, key: string, max = 1_000): string {
  const value = body[key]
  if (typeof value !== 'string') bad(`${key} must be a text`)
  if (value.length > max) bad(`${key} is too long`)
  return value
}

export function optText(body: Body, key: string, max = 1_000): string | undefined {
  return body[key] === undefined ? undefined : text(body, key, max)
}

export function object(body: Body, key: string): Body {
  const value = body[key]
  if (!isObject(value)) bad(`${key} must be an object`)
  return value
}

export function array(body: Body, key: string, max: number): unknown[] {
  const value = body[key]
  if (!Array.isArray(value)) bad(`${key} must be an array`)
  if (value.length > max) bad(`${key} has too many entries`)
  return value
}

export function textArray(body: Body, key: string, max: number, maxLen = 200): string[] {
  return array(body, key, max).map((v) => {
    if (typeof v !== 'string' || v.length > maxLen) bad(`${key} must hold texts`)
    return v
  })
}

export interface DeviceDescriptor {
  name: string
  platform: string
}

export function device(body: Body): DeviceDescriptor {
  const d = object(body, 'device')
  const name = text(d, 'name', 100).trim()
  const platform = text(d, 'platform', 20)
  if (!name) bad('device.name must not be empty')
  return { name, platform }
}
