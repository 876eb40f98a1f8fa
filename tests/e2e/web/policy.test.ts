import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import { expect, it } from 'vitest'

import { policyDirectives } from '../support/policy.ts'

// The shell compiles its own copy of the policy from config/; the two must not drift apart.
it('matches the policy the shell is configured with', () => {
  const app = JSON.parse(readFileSync(fileURLToPath(new URL('../../../config/app.json', import.meta.url)), 'utf8')) as {
    contentSecurityPolicy: Record<string, string>
  }
  const shell = { ...app.contentSecurityPolicy }
  const ours = policyDirectives({ api: 'https://api.example', media: 'https://media.example', ipc: ['ipc://localhost', 'http://ipc.localhost'] })
  // connect-src names hosts the shell fills in at build time
  expect(shell['connect-src']!.split(' ')[0]).toBe("'self'")
  delete shell['connect-src']
  delete ours['connect-src']
  expect(ours).toEqual(shell)
})
