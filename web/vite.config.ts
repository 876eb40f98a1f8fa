import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'

import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'
import vue from '@vitejs/plugin-vue'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'

import { catalogueSources } from './scripts/i18n/viteSources'

const RELEASE = '1.01'

// A build is named by 7 digits of its source revision and its time in UTC; a development run is
// "dev".
function buildId(): string {
  let revision = '0000000'
  try {
    revision = execFileSync('git', ['rev-parse', '--short=7', 'HEAD'], { encoding: 'utf8' }).trim().slice(0, 7)
  } catch {
    // not a checkout: the time alone tells builds apart
  }
  const time = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z')
  return `${revision}-${time}`
}

// "/version.json" beside the index page: what a running page polls to learn of a newer build.
function versionFile(version: string): Plugin {
  const body = () => JSON.stringify({ version, release: RELEASE })
  return {
    name: 'quvo-version-file',
    configureServer(server) {
      server.middlewares.use('/version.json', (_req, res) => {
        res.setHeader('Content-Type', 'application/json')
        res.setHeader('Cache-Control', 'no-store')
        res.end(body())
      })
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'version.json', source: body() })
    },
  }
}

// `vite build` writes the browser build to dist/; `vite build --mode desktop` writes the build the
// shell embeds to dist-desktop/. The shell's engine is Chromium 102, so nothing newer is targeted.
// Catalogues are compiled here, so the page needs no message compiler (the policy has no eval).
export default defineConfig(({ command, mode }) => {
  const version = command === 'build' ? buildId() : 'dev'
  return {
    define: {
      'import.meta.env.VITE_BUILD_ID': JSON.stringify(version),
      'import.meta.env.VITE_RELEASE': JSON.stringify(RELEASE),
    },
    plugins: [
      versionFile(version),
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
  }
})
