/** The host object the desktop shell puts into its page. */
export interface ShellHost {
  core: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> }
  event: { listen(event: string, handler: (e: { payload?: unknown }) => void): Promise<() => void> }
}

declare global {
  interface Window {
    __SHELL__?: ShellHost
  }
}

/** The page runs inside the desktop shell. */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__SHELL__ != null
}

/**
 * Calls a shell command. A failure rejects with an Error whose message is the shell's plain text;
 * outside the shell every call rejects with "not desktop".
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const host = window.__SHELL__
  if (!host) throw new Error('not desktop')
  try {
    return (await host.core.invoke(cmd, args)) as T
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e))
  }
}

/** Listens to a shell event; outside the shell the unsubscribe function does nothing. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const host = window.__SHELL__
  if (!host) return () => {}
  return host.event.listen(event, (e) => handler(e?.payload))
}
