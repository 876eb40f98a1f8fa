import { describe, expect, it } from 'vitest'

import { callViews, chooseStage, columns, currentSpeaker } from './callViews'

const tile = (identity: string, o: { local?: boolean; screenOn?: boolean; speaking?: boolean; audioLevel?: number } = {}) => ({
  identity,
  local: o.local ?? false,
  screenOn: o.screenOn ?? false,
  speaking: o.speaking ?? false,
  audioLevel: o.audioLevel ?? 0,
})

describe('call views', () => {
  it('lists shared screens first, then every camera', () => {
    const views = callViews([tile('me:1', { local: true }), tile('bob:1', { screenOn: true })])
    expect(views.map((v) => v.key)).toEqual(['bob:1#screen', 'me:1', 'bob:1'])
  })

  it.each([
    [1, false, 1],
    [2, false, 2],
    [3, false, 2],
    [7, false, 3],
    [40, false, 6],
    [2, true, 1],
    [5, true, 2],
    [7, true, 3],
    [13, true, 4],
  ])('%i views, portrait narrow %s → %i columns', (count, portrait, want) => {
    expect(columns(count, portrait)).toBe(want)
  })

  it('the speaker is the loudest remote, kept while present', () => {
    const quiet = [tile('me:1', { local: true, speaking: true, audioLevel: 1 }), tile('bob:1'), tile('cal:1')]
    expect(currentSpeaker(quiet, null)).toBeNull()
    const loud = [quiet[0]!, tile('bob:1', { speaking: true, audioLevel: 0.2 }), tile('cal:1', { speaking: true, audioLevel: 0.6 })]
    expect(currentSpeaker(loud, null)).toBe('cal:1')
    expect(currentSpeaker(quiet, 'cal:1')).toBe('cal:1')
    expect(currentSpeaker(quiet.slice(0, 2), 'cal:1')).toBeNull()
  })

  it.each<[string, ReturnType<typeof tile>[], string | null, string | null, string | null]>([
    ['a live pin', [tile('me:1', { local: true }), tile('bob:1'), tile('cal:1')], 'cal:1', 'bob:1', 'cal:1'],
    ['a pin whose participant left falls back', [tile('me:1', { local: true }), tile('bob:1')], 'cal:1', null, 'bob:1'],
    ['a pinned share that stopped falls back', [tile('me:1', { local: true }), tile('bob:1')], 'bob:1#screen', null, 'bob:1'],
    [
      'a remote share before my own',
      [tile('me:1', { local: true, screenOn: true }), tile('bob:1', { screenOn: true })],
      null,
      null,
      'bob:1#screen',
    ],
    ['my own share when alone sharing', [tile('me:1', { local: true, screenOn: true }), tile('bob:1')], null, 'bob:1', 'me:1#screen'],
    ['the speaker', [tile('me:1', { local: true }), tile('bob:1'), tile('cal:1')], null, 'cal:1', 'cal:1'],
    ['the first remote', [tile('me:1', { local: true }), tile('bob:1')], null, null, 'bob:1'],
    ['alone', [tile('me:1', { local: true })], null, null, 'me:1'],
    ['nobody', [], null, null, null],
  ])('stage: %s', (_name, tiles, pinned, speaker, want) => {
    expect(chooseStage(tiles, pinned, speaker)).toBe(want)
  })
})
