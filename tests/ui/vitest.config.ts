import { defineConfig } from 'vitest/config'

// Screenshots of the developers' gallery in Debian's chromium: `npm run shots` builds the gallery first.
export default defineConfig({
  test: {
    include: ['tests/ui/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
})
