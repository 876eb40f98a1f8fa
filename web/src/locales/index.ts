import type { LocaleMessage } from '@intlify/core-base'

// Every catalogue but English is its own chunk, fetched the first time its locale is chosen.
const catalogues = import.meta.glob<{ default: LocaleMessage }>(['./*.json', '!./en.json'])

/** Loads the message tree of a non-English locale; fails when there is none. */
export async function loadCatalogue(code: string): Promise<LocaleMessage> {
  const load = catalogues[`./${code}.json`]
  if (!load) throw new Error(`no catalogue for ${code}`)
  return (await load()).default
}
