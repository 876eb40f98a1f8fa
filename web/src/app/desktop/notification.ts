import { invoke } from '../shell'

/** Cuts a text to at most `max` UTF-16 code units without splitting a surrogate pair. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text
  const code = text.charCodeAt(max - 1)
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max)
}

type Permission = 'granted' | 'denied' | 'default'

function asPermission(value: unknown): Permission | null {
  return value === 'granted' || value === 'denied' || value === 'default' ? value : null
}

let permission: Permission = 'default'

/**
 * Stands in for the browser's Notification inside the shell: shows native notifications through
 * `notify`. The shell reports nothing back, so no event or handler is ever called.
 */
export class DesktopNotification extends EventTarget {
  static get permission(): Permission {
    return permission
  }

  static async requestPermission(callback?: (p: Permission) => void): Promise<Permission> {
    try {
      permission = asPermission(await invoke('notify_permission', { request: true })) ?? 'denied'
    } catch {
      permission = 'denied'
    }
    callback?.(permission)
    return permission
  }

  static async refresh(): Promise<Permission> {
    try {
      permission = asPermission(await invoke('notify_permission', { request: false })) ?? permission
    } catch {
      // keeps the last known value
    }
    return permission
  }

  readonly title: string
  readonly body: string
  readonly tag: string
  onclick: ((e: Event) => void) | null = null
  onclose: ((e: Event) => void) | null = null
  onerror: ((e: Event) => void) | null = null
  onshow: ((e: Event) => void) | null = null

  constructor(title: string, options: { body?: string; tag?: string } = {}) {
    super()
    this.title = cutText(String(title), 200)
    this.body = cutText(options.body === undefined ? '' : String(options.body), 500)
    this.tag = options.tag ?? ''
    if (permission === 'granted') {
      invoke('notify', { title: this.title, body: this.body }).catch(() => {})
    }
  }

  close(): void {}
}
