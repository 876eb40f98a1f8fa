import { fileURLToPath } from 'node:url'

import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vitest/config'

import { catalogueSources } from './scripts/i18n/viteSources'

// `vite build` writes the browser build to dist/; `vite build --mode desktop` writes the build the
// shell embeds to dist-desktop/. The shell's engine is Chromium 102, so nothing newer is targeted.
// Catalogues are compiled here, so the page needs no message compiler (the policy has no eval).
export default defineConfig(({ mode }) => ({
  plugins: [
    vue(),
    catalogueSources(),
    VueI18nPlugin({
      include: [fileURLToPath(new URL('./src/**/*.json', import.meta.url))],
      runtimeOnly: true,
      compositionOnly: true,
      fullInstall: false,
      dropMessageCompiler: true,
    }),
  ],
  base: '/',
  build: {
    // The developers' gallery builds only on its own, into build/, never into a shipped output.
    outDir: mode === 'gallery' ? '../build/gallery' : mode === 'desktop' ? 'dist-desktop' : 'dist',
    rollupOptions: mode === 'gallery' ? { input: fileURLToPath(new URL('./gallery.html', import.meta.url)) } : {},
    emptyOutDir: true,
    target: 'chrome102',
    cssTarget: 'chrome102',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  worker: { format: 'es' },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
    // Some suites import the whole frame or build the crypto module first; on a loaded machine
    // that alone can pass the default 5 s.
    testTimeout: 20_000,
  },
}))
