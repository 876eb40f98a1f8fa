import { availableParallelism } from 'node:os'

import { defineConfig } from 'vitest/config'

// Screenshots of the developers' gallery in Debian's chromium: `npm run shots` builds the gallery first.
// The shots are independent pages (a context each) in one browser: a few are taken at a time.
const jobs = Number(process.env.QUVO_JOBS) || availableParallelism()

export default defineConfig({
  test: {
    include: ['tests/ui/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    sequence: { concurrent: true },
    maxConcurrency: Math.max(1, Math.min(4, Math.floor(jobs / 2))),
  },
})
