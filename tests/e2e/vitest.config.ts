import { defineConfig } from 'vitest/config'

// Browser and process tests: real servers on loopback, Debian's chromium, the built shell.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
})
