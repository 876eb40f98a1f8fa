import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

import { describe, expect, it } from 'vitest'

import { i18n } from '../../app/i18n'
import { LIVE_DURATIONS, restrictView, themeBackgrounds, themeSwatches } from './chatChoices'
import { type DeleteMode, deleteTexts } from './deleteTexts'
import { historyTitle } from './historyStack'
import { mediaSendView } from './mediaSend'
import { checkSchedule, reasonKey } from './scheduleTimes'

const dir = __dirname

/** Every key the dialogs name literally, and every key their rules can answer. */
function usedKeys(): string[] {
  const keys = new Set<string>()
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.vue'))) {
    for (const m of readFileSync(join(dir, f), 'utf8').matchAll(/\bt\('([a-zA-Z0-9_.]+)'\s*[,)]/g)) keys.add(m[1]!)
  }
  for (const mode of ['messages', 'clear', 'chat'] as DeleteMode[]) {
    for (const group of [false, true]) {
      for (const canForAll of [false, true]) {
        const d = deleteTexts({ mode, count: 2, peerName: 'A', canForAll, group })
        for (const k of [d.title, d.question, d.box?.label, ...d.notes]) if (k) keys.add(k.key)
      }
    }
  }
  for (const r of ['forbidden', 'muted', 'no_targets', 'x']) keys.add(reasonKey(r))
  for (const s of themeSwatches()) keys.add(s.label)
  for (const b of themeBackgrounds()) keys.add(b.label)
  for (const d of LIVE_DURATIONS) keys.add('chatExtras.live.durations.' + d.key)
  for (const on of [false, true]) keys.add(restrictView(on, true).toggle)
  for (const original of [false, true]) keys.add(mediaSendView([], original).qualityHint)
  for (const c of [checkSchedule('', '', 0), checkSchedule('x', '', 0)]) if (!c.ok) keys.add(c.key)
  const title = historyTitle({ items: [{ sender: 's', name: 'n', ts: 0, type: 'text', body: { text: 'x' } }] })
  if ('key' in title) keys.add(title.key)
  for (const u of ['s', 'm', 'h', 'd', 'w']) keys.add('timer.long.' + u)
  return [...keys].sort()
}

describe('dialog texts', () => {
  it('has an English text for every key the dialogs use', () => {
    const keys = usedKeys()
    expect(keys.length).toBeGreaterThan(100)
    expect(keys.filter((k) => !i18n.global.te(k, 'en'))).toEqual([])
  })
})
