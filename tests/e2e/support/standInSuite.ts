import { mkdirSync } from 'node:fs'

import { afterAll, beforeAll } from 'vitest'

import { signedInPage, type SignedInOptions, type SignedInPage } from './appPage.ts'
import { startStandInWeb, type StandInWeb, type StandInWebOptions } from './standInWeb.ts'

// One suite's stand-in and built client: started before its first test, ended after its last,
// together with the browser profiles and Node clients the tests hand over.

export interface StandInSuiteOptions extends StandInWebOptions {
  /** Folders the suite writes screenshots and reports into; made before the first test. */
  reports?: string | string[]
}

/** What a suite ends after its tests: a client in Node is stopped, a browser context closed. */
export type Ending = { stop(): unknown } | { close(): Promise<unknown> }

export interface StandInSuite extends Omit<StandInWeb, 'close'> {
  /** Ends `thing` after the suite's tests, before the stand-in stops; answers `thing`. */
  keep<T extends Ending>(thing: T): T
  /** A signed-in page (as signedInPage makes it) whose profile closes with the suite. */
  signedIn(email: string, options?: SignedInOptions): Promise<SignedInPage>
}

/**
 * Registers the suite's beforeAll and afterAll: the stand-in with the client built against it and
 * a browser, started once; the handles read through the answer once the hook has run.
 */
export function useStandInSuite(options: StandInSuiteOptions = {}): StandInSuite {
  let stand: StandInWeb | undefined
  const kept: Ending[] = []

  beforeAll(async () => {
    for (const dir of [options.reports ?? []].flat()) mkdirSync(dir, { recursive: true })
    stand = await startStandInWeb(options)
  }, 180_000)

  afterAll(async () => {
    const ending = kept.splice(0)
    // clients first, so nothing they still send meets a closed profile
    for (const thing of ending) if ('stop' in thing) thing.stop()
    for (const thing of ending) if (!('stop' in thing)) await thing.close().catch(() => {})
    await stand?.close()
  })

  const started = (): StandInWeb => {
    if (!stand) throw new Error('the stand-in is started by the suite’s beforeAll')
    return stand
  }

  const suite: StandInSuite = {
    get api() {
      return started().api
    },
    get web() {
      return started().web
    },
    get browser() {
      return started().browser
    },
    mailedCode: (email) => started().mailedCode(email),
    signIn: (page, email, signInOptions) => started().signIn(page, email, signInOptions),
    keep: (thing) => {
      kept.push(thing)
      return thing
    },
    signedIn: async (email, signedOptions) => {
      const shown = await signedInPage(suite, email, signedOptions)
      kept.push(shown.context)
      return shown
    },
  }
  return suite
}
