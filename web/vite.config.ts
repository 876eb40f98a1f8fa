import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vitest/config'

// `vite build` writes the browser build to dist/; `vite build --mode desktop` writes the build the
// shell embeds to dist-desktop/. The shell's engine is Chromium 102, so nothing newer is targeted.
export default defineConfig(({ mode }) => ({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: mode === 'desktop' ? 'dist-desktop' : 'dist',
    emptyOutDir: true,
    target: 'chrome102',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  worker: { format: 'es' },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
}))
