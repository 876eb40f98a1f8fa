// A stand-in for the desktop shell's host object, shared by unit tests and browser tests.
// Browser tests pass `installFakeShell` to page.addInitScript, so it must stay self-contained:
// no imports and no outside variables.

export interface FakeShellOptions {
  /** Answers by command name; a command not named here answers as the shell would. */
  answers?: Record<string, unknown>
  /** Commands that fail, with the shell's plain error text. */
  failures?: Record<string, string>
  /** Links waiting in the shell's queue. */
  links?: string[]
  /** The credential store's key text. */
  key?: string | null
  os?: string
}

export interface FakeShellCall {
  cmd: string
  args: Record<string, unknown> | undefined
}

export interface FakeShell {
  calls: FakeShellCall[]
  queueLinks(links: string[]): void
  emit(event: string, payload?: unknown): void
  fail(cmd: string, text: string | null): void
}

export function installFakeShell(options: FakeShellOptions = {}): FakeShell {
  const calls: FakeShellCall[] = []
  const links = [...(options.links ?? [])]
  const failures: Record<string, string> = { ...(options.failures ?? {}) }
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>()
  let key: string | null = options.key ?? null
  let autostart = false

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    desktop_info: () => ({ version: '1.0.1', os: options.os ?? 'windows', autostart }),
    keychain_get: () => key,
    keychain_set: (a) => {
      key = String(a.key)
      return null
    },
    keychain_delete: () => {
      key = null
      return null
    },
    notify: () => null,
    notify_permission: () => 'granted',
    set_unread: () => null,
    set_tray_labels: () => null,
    take_links: () => links.splice(0),
    open_external: () => null,
    autostart_set: (a) => {
      autostart = a.enabled === true
      return null
    },
    update_check: () => null,
    update_install: () => new Promise(() => {}),
  }

  const shell: FakeShell = {
    calls,
    queueLinks(more) {
      links.push(...more)
    },
    emit(event, payload = null) {
      for (const h of listeners.get(event) ?? []) h({ event, payload })
    },
    fail(cmd, text) {
      if (text === null) delete failures[cmd]
      else failures[cmd] = text
    },
  }

  const host = {
    core: {
      invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
        calls.push({ cmd, args })
        if (cmd in failures) return Promise.reject(failures[cmd])
        if (options.answers && cmd in options.answers) return Promise.resolve(options.answers[cmd])
        const run = commands[cmd]
        if (!run) return Promise.reject('Command ' + cmd + ' not allowed by ACL')
        return Promise.resolve(run(args ?? {}))
      },
    },
    event: {
      listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
        calls.push({ cmd: 'plugin:event|listen', args: { event } })
        const set = listeners.get(event) ?? new Set()
        set.add(handler)
        listeners.set(event, set)
        return Promise.resolve(() => {
          set.delete(handler)
        })
      },
    },
  }
  Object.defineProperty(window, '__SHELL__', { value: host, configurable: true })
  Object.defineProperty(window, '__fakeShell__', { value: shell, configurable: true })
  return shell
}

/** Removes the fake host object again (unit tests). */
export function removeFakeShell(): void {
  delete (window as { __SHELL__?: unknown }).__SHELL__
  delete (window as { __fakeShell__?: unknown }).__fakeShell__
}
