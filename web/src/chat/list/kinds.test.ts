import { describe, expect, it } from 'vitest'

import { bytesToBase64 } from '../../app/base64'
import type { HistoryBundle } from '../../messaging/historyBundle'
import {
  historyLines,
  liveAgo,
  liveDistance,
  mediaBox,
  onceView,
  parseStoryRef,
  pollOptions,
  seekByKey,
  seekPosition,
  swipeStep,
  voiceBars,
  voteChoices,
} from './kinds'

const t = (k: string, v?: Record<string, unknown>) => (v ? `${k}${JSON.stringify(v)}` : k)

describe('voice bars and seeking', () => {
  it('draws 48 flat bars for a missing or broken waveform', () => {
    for (const w of [undefined, '', '!!!!', 'A'.repeat(1_028), 42]) {
      const bars = voiceBars(w, 0)
      expect(bars).toHaveLength(48)
      expect(new Set(bars.map((b) => b.height))).toEqual(new Set([3 + Math.round((40 / 255) * 21)]))
    }
  })

  it('resamples to 48 bars, sizes 3 to 24 px and lights bars whose middle is not past the progress', () => {
    const wave = bytesToBase64(Uint8Array.from({ length: 96 }, (_, i) => (i % 2 ? 255 : 0)))
    const bars = voiceBars(wave, 0.5)
    // index floor(r * 96 / 48) = 2r: always even, so always the 0 samples
    expect(bars.every((b) => b.height === 3)).toBe(true)
    const loud = voiceBars(bytesToBase64(new Uint8Array(10).fill(255)), 0)
    expect(loud[0]!.height).toBe(24)
    // bar 23's middle is at 23.5 / 48 < 0.5, bar 24's at 24.5 / 48 > 0.5
    expect(bars.filter((b) => b.lit)).toHaveLength(24)
    expect(bars[23]!.lit).toBe(true)
    expect(bars[24]!.lit).toBe(false)
    expect(voiceBars(wave, 0).some((b) => b.lit)).toBe(false)
    expect(voiceBars(wave, 1).every((b) => b.lit)).toBe(true)
  })

  it('seeks to the pointer fraction, mirrored right to left, clamped to the bar', () => {
    const rect = { left: 100, width: 200 }
    const cases: [number, boolean, number][] = [
      [150, false, 2_500],
      [150, true, 7_500],
      [50, false, 0],
      [400, false, 10_000],
      [400, true, 0],
    ]
    for (const [x, rtl, want] of cases) expect(seekPosition(x, rect, 10_000, rtl), `${x} ${rtl}`).toBe(want)
    expect(seekPosition(150, { left: 0, width: 0 }, 10_000, false)).toBe(0)
  })

  it('moves by five seconds with the arrow keys within the note', () => {
    expect(seekByKey('ArrowRight', 1_000, 20_000)).toBe(6_000)
    expect(seekByKey('ArrowLeft', 3_000, 20_000)).toBe(0)
    expect(seekByKey('ArrowRight', 18_000, 20_000)).toBe(20_000)
    expect(seekByKey('ArrowRight', 10_000, 20_000, true)).toBe(5_000)
    expect(seekByKey('Enter', 1_000, 20_000)).toBeNull()
  })
})

describe('media boxes', () => {
  it('keeps the aspect ratio up to 280 px and gives unknown videos 16:9', () => {
    expect(mediaBox({ w: 1_120, h: 840 }, 'none')).toEqual({ w: 280, h: 210 })
    expect(mediaBox({ w: 100, h: 50 }, 'none')).toEqual({ w: 100, h: 50 })
    expect(mediaBox({}, 'none')).toBeNull()
    expect(mediaBox({ w: 0, h: 10 }, 'video')).toEqual({ w: 280, h: 158 })
  })
})

describe('polls', () => {
  it('shows 0 % bars without voters and rounds shares of the voters', () => {
    expect(pollOptions(['a', 'b'], [0, 0], 0, []).map((o) => o.percent)).toEqual([0, 0])
    // several answers: shares of people, not of votes
    const o = pollOptions(['a', 'b', 'c'], [2, 1, 3], 3, [2])
    expect(o.map((x) => x.percent)).toEqual([67, 33, 100])
    expect(o.map((x) => x.chosen)).toEqual([false, false, true])
  })

  it('turns a press into the reported choices', () => {
    const open = { multi: false, closed: false, unsent: false, selecting: false }
    const cases: [string, number, number[], Partial<typeof open>, number[] | null][] = [
      ['single, first vote', 1, [], {}, [1]],
      ['single, my choice retracts', 1, [1], {}, []],
      ['single, another switches', 0, [1], {}, [0]],
      ['multi adds in order', 0, [2], { multi: true }, [0, 2]],
      ['multi removes', 2, [0, 2], { multi: true }, [0]],
      ['closed', 0, [], { closed: true }, null],
      ['unsent', 0, [], { unsent: true }, null],
      ['selecting', 0, [], { selecting: true }, null],
    ]
    for (const [name, i, mine, o, want] of cases) expect(voteChoices(i, mine, { ...open, ...o }), name).toEqual(want)
  })
})

describe('live cards', () => {
  it('says how long ago at the thresholds', () => {
    const cases: [number, string][] = [
      [9_999, 'chatExtras.live.justNow'],
      [10_000, 'chatExtras.live.agoS{"n":10}'],
      [59_999, 'chatExtras.live.agoS{"n":59}'],
      [60_000, 'chatExtras.live.agoM{"n":1}'],
      [3_599_000, 'chatExtras.live.agoM{"n":60}'],
      [3_600_000, 'chatExtras.live.agoH{"n":1}'],
      [-5, 'chatExtras.live.justNow'],
    ]
    for (const [ms, want] of cases) expect(liveAgo(ms, t), String(ms)).toBe(want)
  })

  it('gives distance and compass point from me', () => {
    const east = liveDistance({ lat: 0, lng: 0 }, { lat: 0, lng: 0.1 }, t)
    expect(Math.round(east.bearing)).toBe(90)
    expect(east.text).toBe('chatExtras.live.distance{"d":"11 km","dir":"chatExtras.live.dirs.E"}')
    expect(liveDistance({ lat: 0, lng: 0 }, { lat: -0.001, lng: 0 }, t).text).toContain('"d":"111 m"')
  })
})

describe('view once', () => {
  it('opens only someone else’s unviewed item with a file', () => {
    const body = { kind: 'video', file_id: 'f1' }
    expect(onceView({ body }, true)).toEqual({ label: 'v13msg.once.video', state: 'v13msg.once.sent', enabled: false })
    expect(onceView({ body, opened: true }, true).state).toBe('v13msg.once.opened')
    expect(onceView({ body: { kind: 'image', file_id: 'f1' } }, false)).toEqual({
      label: 'v13msg.once.photo',
      state: 'v13msg.once.tap',
      enabled: true,
    })
    expect(onceView({ body, viewed: true }, false)).toMatchObject({ state: 'v13msg.once.viewed', enabled: false })
    expect(onceView({ body, recalled: true }, false).enabled).toBe(false)
    expect(onceView({ body: { kind: 'image' } }, false).enabled).toBe(false)
  })
})

describe('history and story parts', () => {
  it('summarises the first three items by type', () => {
    const b: HistoryBundle = {
      items: [
        { sender: 'a', name: 'Ann', ts: 1, type: 'text', body: { text: 'hi' } },
        { sender: 'b', name: 'Bo', ts: 2, type: 'attachment', body: { name: 'x.pdf' } },
        { sender: 'a', name: 'Ann', ts: 3, type: 'album', body: { items: [{}, {}] } },
        { sender: 'a', name: 'Ann', ts: 4, type: 'text', body: { text: 'not shown' } },
      ],
    }
    expect(historyLines(b, t)).toEqual([
      { name: 'Ann', text: 'hi' },
      { name: 'Bo', text: 'chatExtras.history.file{"name":"x.pdf"}' },
      { name: 'Ann', text: 'chatExtras.history.album{"n":2}' },
    ])
  })

  it('parses a story reference with its limits', () => {
    const id = '0F8FAD5B-D9CB-469F-A165-70867728950E'
    const owner = '7c9e6679-7425-40de-944b-e07fc1f90ae7'
    expect(parseStoryRef({ id, owner, kind: 'image', preview: 'p'.repeat(200), thumb: 'x'.repeat(12_001), reaction: 1 }))
      .toEqual({ id: id.toLowerCase(), owner, kind: 'image', preview: 'p'.repeat(120) })
    expect(parseStoryRef({ id, owner, kind: 'text', reaction: true })?.reaction).toBe(true)
    for (const bad of [null, [], { id: 'x', owner, kind: 'text' }, { id, owner: 'me', kind: 'text' }, { id, owner, kind: 'gif' }])
      expect(parseStoryRef(bad)).toBeNull()
  })
})

describe('lightbox swipes', () => {
  it('steps only past 50 px', () => {
    expect([51, 50, 0, -50, -51].map(swipeStep)).toEqual([-1, 0, 0, 0, 1])
  })
})
