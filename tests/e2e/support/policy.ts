import { createHash } from 'node:crypto'
import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'

// The content-security policy the shell serves the web client under. The shell keeps its own
// copy in config/; keep the two the same.

export interface PolicyHosts {
  /** Origin of the API host, e.g. "https://api.example" (its WebSocket form is derived). */
  api: string
  /** Origin of the media host. */
  media: string
  /** The shell's command-channel origin in its two forms (own scheme, plain http). */
  ipc: [string, string]
}

function socketOrigin(origin: string): string {
  return origin.replace(/^http/, 'ws')
}

export function policyDirectives(hosts: PolicyHosts): Record<string, string> {
  return {
    'base-uri': "'none'",
    'connect-src': [
      "'self'",
      hosts.ipc[0],
      hosts.ipc[1],
      hosts.api,
      socketOrigin(hosts.api),
      hosts.media,
      socketOrigin(hosts.media),
    ].join(' '),
    'default-src': "'self'",
    'font-src': "'self'",
    'form-action': "'self'",
    'frame-ancestors': "'none'",
    'frame-src': "'none'",
    'img-src': "'self' blob: data:",
    'media-src': "'self' blob:",
    'object-src': "'none'",
    'script-src': "'self' 'wasm-unsafe-eval'",
    'style-src': "'self' 'unsafe-inline'",
    'worker-src': "'self' blob:",
  }
}

/** The policy text of an HTML response: script hashes go after script-src's own sources. */
export function policyText(hosts: PolicyHosts, scriptHashes: readonly string[] = []): string {
  const directives = policyDirectives(hosts)
  if (scriptHashes.length) directives['script-src'] += ' ' + scriptHashes.join(' ')
  return Object.entries(directives)
    .map(([name, sources]) => `${name} ${sources}`)
    .join('; ')
}

/** The CSP hash source of every .js file under `root`. */
export async function scriptHashes(root: string): Promise<string[]> {
  const out: string[] = []
  for (const entry of await readdir(root, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || !entry.name.endsWith('.js')) continue
    const bytes = await readFile(join(entry.parentPath, entry.name))
    out.push(`'sha256-${createHash('sha256').update(bytes).digest('base64')}'`)
  }
  return out.sort()
}

/** The shell's policy header for the build in `dir`, with `api` as its API and media host. */
export async function policyHeaders(api: string, dir: string): Promise<Record<string, string>> {
  const hosts: PolicyHosts = { api, media: api, ipc: ['ipc://localhost', 'http://ipc.localhost'] }
  return { 'content-security-policy': policyText(hosts, await scriptHashes(dir)) }
}
