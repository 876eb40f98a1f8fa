import { isLivePosition } from './bodies'
import type { LivePosition, Message } from './records'

export const LIVE_DURATIONS = [900_000, 3_600_000, 28_800_000] as const

export interface Position {
  lat: number
  lng: number
  acc?: number
}

const EARTH_RADIUS_M = 6_371_008.8
const rad = (deg: number) => (deg * Math.PI) / 180

/** Great-circle distance in metres. */
export function haversineMeters(a: Position, b: Position): number {
  const dLat = rad(b.lat - a.lat)
  const dLng = rad(b.lng - a.lng)
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a.lat)) * Math.cos(rad(b.lat)) * Math.sin(dLng / 2) ** 2
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)))
}

/** Initial bearing from a to b, 0 to 360 degrees. */
export function bearingDegrees(a: Position, b: Position): number {
  const y = Math.sin(rad(b.lng - a.lng)) * Math.cos(rad(b.lat))
  const x =
    Math.cos(rad(a.lat)) * Math.sin(rad(b.lat)) -
    Math.sin(rad(a.lat)) * Math.cos(rad(b.lat)) * Math.cos(rad(b.lng - a.lng))
  return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360
}

const POINTS = ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'] as const

export function compassPoint(bearing: number): (typeof POINTS)[number] {
  return POINTS[Math.round((((bearing % 360) + 360) % 360) / 45) % 8]!
}

export function formatDistance(m: number): string {
  if (m < 1_000) return `${Math.round(m)} m`
  if (m < 10_000) return `${(m / 1_000).toFixed(1)} km`
  return `${Math.round(m / 1_000)} km`
}

/** A public web map centred on the position with a marker. */
export function mapLink(p: Position): string {
  const lat = Math.round(p.lat * 1e6) / 1e6
  const lng = Math.round(p.lng * 1e6) / 1e6
  return `https://www.openstreetmap.org/?mlat=${lat}&mlon=${lng}#map=16/${lat}/${lng}`
}

/** Whether a new position is worth sending: first, then every minute or after moving 10 m. */
export function shouldSendLive(
  last: { position: Position; at: number } | undefined,
  position: Position,
  now: number,
): boolean {
  if (!last) return true
  const passed = now - last.at
  if (passed < 5_000) return false
  if (passed >= 60_000) return true
  return haversineMeters(last.position, position) >= 10
}

type LiveMessage = Pick<Message, 'type' | 'body' | 'ts' | 'recalled' | 'live_stopped' | 'live_last'>

export function liveActive(msg: LiveMessage, now: number): boolean {
  if (msg.type !== 'live_location' || msg.recalled || msg.live_stopped !== undefined) return false
  const until = msg.body.until
  return isLivePosition(msg.body) && typeof until === 'number' && now <= until
}

export function lastLivePosition(msg: LiveMessage): LivePosition | undefined {
  if (msg.live_last) return msg.live_last
  const { lat, lng, acc } = msg.body as Partial<Position>
  if (typeof lat !== 'number' || typeof lng !== 'number') return undefined
  return acc === undefined ? { lat, lng, ts: msg.ts } : { lat, lng, acc, ts: msg.ts }
}
