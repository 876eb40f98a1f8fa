import { ICONS, type IconNode } from '../ui/icons'

const NAMES = [
  'phone',
  'phone-off',
  'video',
  'video-off',
  'mic',
  'mic-off',
  'settings',
  'lock',
  'speaker',
  'screen',
  'screen-off',
  'switch-camera',
  'grid',
  'stage',
  'users',
  'alert',
  'pin',
] as const

export type CallIconName = (typeof NAMES)[number]

/** The kit's drawings the call screens use. */
export const CALL_ICONS = {} as Record<CallIconName, IconNode>
for (const name of NAMES) CALL_ICONS[name] = ICONS[name]

/** The kit's name a call icon draws; an unknown name draws the phone. */
export function callIconName(name: string): CallIconName {
  return Object.prototype.hasOwnProperty.call(CALL_ICONS, name) ? (name as CallIconName) : 'phone'
}
