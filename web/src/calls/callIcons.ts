import {
  LayoutGrid,
  Lock,
  Mic,
  MicOff,
  Monitor,
  MonitorOff,
  Phone,
  PhoneOff,
  Pin,
  Presentation,
  Settings,
  SwitchCamera,
  TriangleAlert,
  Users,
  Video,
  VideoOff,
  Volume2,
} from 'lucide'

import type { IconNode } from '../ui/icons'

export const CALL_ICONS = {
  phone: Phone,
  'phone-off': PhoneOff,
  video: Video,
  'video-off': VideoOff,
  mic: Mic,
  'mic-off': MicOff,
  settings: Settings,
  lock: Lock,
  speaker: Volume2,
  screen: Monitor,
  'screen-off': MonitorOff,
  'switch-camera': SwitchCamera,
  grid: LayoutGrid,
  stage: Presentation,
  users: Users,
  alert: TriangleAlert,
  pin: Pin,
} satisfies Record<string, IconNode>

export type CallIconName = keyof typeof CALL_ICONS

/** The drawing of a call icon; an unknown name draws the phone. */
export function callIconNode(name: string): IconNode {
  return Object.prototype.hasOwnProperty.call(CALL_ICONS, name) ? CALL_ICONS[name as CallIconName] : CALL_ICONS.phone
}
