// Where the catalogue tooling finds the inventory, the locale files and the sources.
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
export const SRC_DIR = join(WEB_DIR, 'src')
export const LOCALE_DIR = join(SRC_DIR, 'locales')
export const INVENTORY_FILE = join(WEB_DIR, 'i18n', 'inventory.json')

export function readInventory(): string[] {
  return JSON.parse(readFileSync(INVENTORY_FILE, 'utf8')) as string[]
}

export function localeFile(code: string): string {
  return join(LOCALE_DIR, `${code}.json`)
}

/** Parsed locale files by code; a code without a file has no entry. */
export function readLocaleFiles(codes: readonly string[]): Record<string, unknown> {
  const files: Record<string, unknown> = {}
  for (const code of codes) {
    const path = localeFile(code)
    if (existsSync(path)) files[code] = JSON.parse(readFileSync(path, 'utf8'))
  }
  return files
}

export function writeJson(path: string, value: unknown): void {
  writeFileSync(path, JSON.stringify(value, null, 2) + '\n')
}
