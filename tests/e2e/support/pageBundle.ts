import { build } from 'esbuild'

/**
 * One script for a blank page: `contents` (TypeScript, imports resolved from `resolveDir`) with
 * everything it imports, for the shell's engine.
 */
export async function bundleForPage(contents: string, resolveDir: string): Promise<string> {
  const result = await build({
    stdin: { contents, resolveDir, loader: 'ts' },
    bundle: true,
    format: 'iife',
    target: 'chrome102',
    write: false,
    logLevel: 'error',
    // a blank page has no Vite: modules that list files with import.meta.glob find none
    define: { 'import.meta.glob': 'globalThis.__noGlob' },
    banner: { js: 'globalThis.__noGlob = () => ({});' },
  })
  return result.outputFiles[0]!.text
}
