import type { MuteMode } from '../contacts/listRules'
import { notifyForMode } from '../contacts/listRules'

export const PRODUCT_NAME = 'Quvo'

export interface NotifyFacts {
  notifyOn: boolean
  isNew: boolean
  mine: boolean
  systemOrLocal: boolean
  quietNow: boolean
  received: boolean
  openVisibleFocused: boolean
  mode: MuteMode
  mentionsMe: boolean
  repliesToMe: boolean
}

/** Whether a message raises a system notification, checked in this order. */
export function shouldNotify(f: NotifyFacts): boolean {
  if (!f.notifyOn || !f.isNew || f.mine || f.systemOrLocal || f.quietNow || !f.received) return false
  if (f.openVisibleFocused) return false
  return notifyForMode(f.mode, f)
}

export interface NotificationText {
  title: string
  body: string
  tag: string
}

/** Names the sender only when asked and the chat is not hidden; never shows the message text. */
export function notificationText(o: {
  showSender: boolean
  senderName: string
  groupTitle?: string
  conv: string
  mentionsMe: boolean
  t: (key: string) => string
}): NotificationText {
  if (!o.showSender) return { title: PRODUCT_NAME, body: o.t('notify.newMessage'), tag: 'quvo-msg' }
  const title = o.groupTitle !== undefined ? o.senderName + ' · ' + o.groupTitle : o.senderName
  return {
    title,
    body: o.t(o.mentionsMe ? 'notify.mentioned' : 'notify.newMessage'),
    tag: 'quvo-' + o.conv,
  }
}

/**
 * Shows a notification where the platform allows it; a click focuses the window and acts.
 * Answers the shown notification, or null.
 */
export function showNotification(
  title: string,
  body: string,
  tag: string,
  onClick: (() => void) | null,
  requireInteraction = false,
): Notification | null {
  const N = (globalThis as { Notification?: typeof Notification }).Notification
  if (!N || N.permission !== 'granted') return null
  try {
    const n = new N(title, { body, tag, icon: '/favicon.svg', silent: false, requireInteraction })
    n.onclick = () => {
      try {
        window.focus()
      } catch {
        // focusing may be refused
      }
      onClick?.()
      n.close?.()
    }
    return n
  } catch {
    // a platform without page notifications
    return null
  }
}
