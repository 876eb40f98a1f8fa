import { copyFile } from 'node:fs/promises'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { serveStatic, type StaticServer } from '../e2e/support/staticServer.ts'

export const galleryRoot = join(fileURLToPath(new URL('../..', import.meta.url)), 'build/gallery')

/**
 * Serves the built gallery (from `dir`, galleryRoot unless told); a path without a file (the
 * browser's icon request) gets the gallery page.
 */
export async function serveGallery(headers: Record<string, string> = {}, dir = galleryRoot): Promise<StaticServer> {
  await copyFile(join(dir, 'gallery.html'), join(dir, 'index.html'))
  return serveStatic(dir, headers)
}
