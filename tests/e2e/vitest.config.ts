import { availableParallelism } from 'node:os'

import { defineConfig } from 'vitest/config'
import { BaseSequencer, type TestSpecification } from 'vitest/node'

// Browser and process tests: real servers on loopback, Debian's chromium, the built shell.
// Files run side by side: each starts its servers on port 0 and keeps its profiles, home and
// runtime folders, buses and displays to itself. Half the cores at most (a file runs a browser or
// a shell with several processes), fewer when QUVO_JOBS says so.
const jobs = Number(process.env.QUVO_JOBS) || availableParallelism()
const workers = Math.max(1, Math.min(8, Math.floor(availableParallelism() / 2), jobs))

// Files that must have the machine to themselves, run one at a time after the rest.
const alone = [
  // its release feed sits on the fixed loopback port built into the shell
  'tests/e2e/shell/update.test.ts',
  // the desktop program with its keyring, prompt window and tray: side by side a run stalled
  // (a sign-up that never ended), one at a time they do not
  'tests/e2e/process/*.test.ts',
  // time voice notes against the hold, to 150 ms
  'tests/e2e/chat/composerVoice.test.ts',
  'tests/e2e/shell/voice.test.ts',
]

// The longest files start first, so that none of them is left running on its own at the end (a
// fresh clone has no timings of an earlier run to sort by).
const longest = [
  'chat/composer', 'calls/calls', 'transfer/transfer', 'people/peopleShell', 'me/me', 'panels/panels',
  'dialogs/dialogs', 'stories/stories', 'backup/standIn', 'links/keychain', 'shell/transfer', 'calls/callMedia',
].map((name) => `/tests/e2e/${name}.test.ts`)

class LongestFirst extends BaseSequencer {
  override async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    const rank = (f: TestSpecification) => {
      const at = longest.findIndex((name) => f.moduleId.endsWith(name))
      return at < 0 ? longest.length : at
    }
    const sorted = await super.sort(files)
    return sorted.map((f, at) => ({ f, at })).sort((x, y) => rank(x.f) - rank(y.f) || x.at - y.at).map(({ f }) => f)
  }
}

export default defineConfig({
  test: {
    // a test's steps wait on events; with files side by side the slowest take up to twice as long
    testTimeout: 120_000,
    hookTimeout: 120_000,
    maxWorkers: workers,
    sequence: { sequencer: LongestFirst },
    projects: [
      {
        extends: true,
        test: {
          name: 'e2e',
          include: ['tests/e2e/**/*.test.ts'],
          exclude: alone,
          sequence: { groupOrder: 0 },
        },
      },
      {
        extends: true,
        test: {
          name: 'e2e-alone',
          include: alone,
          fileParallelism: false,
          sequence: { groupOrder: 1 },
        },
      },
    ],
  },
})
