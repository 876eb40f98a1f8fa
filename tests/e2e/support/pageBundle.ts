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
  })
  return result.outputFiles[0]!.text
}
