import { API_BASE, WS_URL } from '../app/config'
import { isDesktop } from '../app/shell'
import { pageParts } from './pageParts'
import { SessionClient } from './sessionClient'

let instance: SessionClient | null = null

/** The page's client object, made on first use and kept for the page's lifetime. */
export function getClient(): SessionClient {
  instance ??= new SessionClient({ apiBase: API_BASE, wsUrl: WS_URL, parts: pageParts, desktop: isDesktop })
  return instance
}
