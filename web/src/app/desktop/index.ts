import type { Router } from 'vue-router'

import { setUnreadSink } from '../../messaging/chatStore'
import { setKeyHolder } from '../../security/keyHolder'
import { invoke, isDesktop, listen } from '../shell'
import { probeCredentialStore } from './credentialHolder'
import { classify } from './links'
import { DesktopNotification } from './notification'
import { shortcutRoute } from './shortcuts'
import { watchTrayLabels } from './trayLabels'
import { dedupedUnreadSink } from './unreadSink'

export const LINKS_EVENT = 'quvo:links'

export interface DesktopInfo {
  version: string
  os: string
  autostart: boolean
}

let info: DesktopInfo | null = null

function asDesktopInfo(v: unknown): DesktopInfo | null {
  if (typeof v !== 'object' || v === null) return null
  const { version, os, autostart } = v as Partial<DesktopInfo>
  if (typeof version !== 'string' || typeof os !== 'string') return null
  return { version, os, autostart: autostart === true }
}

/** The shell's answer to `desktop_info`, or null outside the shell or when it failed. */
export function desktopInfo(): DesktopInfo | null {
  return info
}

/** Turns the shell's services on, before the router starts; nothing outside the shell. */
export async function installDesktop(): Promise<void> {
  if (!isDesktop()) return
  document.documentElement.classList.add('desktop')
  info = asDesktopInfo(await invoke('desktop_info').catch(() => null))
  setKeyHolder(await probeCredentialStore())
  await DesktopNotification.refresh()
  Object.defineProperty(window, 'Notification', {
    value: DesktopNotification,
    configurable: true,
    writable: true,
  })
  setUnreadSink(dedupedUnreadSink((count) => invoke('set_unread', { count })))
  watchTrayLabels((labels) => invoke('set_tray_labels', { ...labels }))
}

/** Link intake, link capture and shortcuts, once the router is installed. */
export function startDesktop(router: Router): void {
  if (!isDesktop()) return
  const go = (to: string) => {
    router.push(to).catch(() => {})
  }

  async function drain(): Promise<void> {
    const links = await invoke<unknown>('take_links').catch(() => [])
    if (!Array.isArray(links)) return
    for (const text of links) {
      if (typeof text !== 'string') continue
      const r = classify(text, location.href)
      if (r.kind === 'route') go(r.to)
    }
  }

  void drain()
  listen(LINKS_EVENT, () => void drain()).catch((e: unknown) => console.warn('link events unavailable', e))
  router.isReady().then(drain, drain)

  document.addEventListener(
    'click',
    (e) => {
      if (e.defaultPrevented || e.button !== 0) return
      const target = e.target instanceof Element ? e.target : null
      const anchor = target?.closest('a[href]')
      const href = anchor?.getAttribute('href')
      if (!href) return
      const r = classify(href, location.href)
      if (r.kind === 'ignore') return
      e.preventDefault()
      if (r.kind === 'route') go(r.to)
      else invoke('open_external', { url: r.url }).catch(() => {})
    },
    true,
  )

  window.addEventListener('keydown', (e) => {
    const to = shortcutRoute(e, info?.os)
    if (!to) return
    e.preventDefault()
    go(to)
  })
}

/** Turns launch at log-in on or off; the cached answer follows a successful change. */
export async function setAutostart(enabled: boolean): Promise<boolean> {
  await invoke('autostart_set', { enabled })
  if (info) info = { ...info, autostart: enabled }
  return enabled
}
