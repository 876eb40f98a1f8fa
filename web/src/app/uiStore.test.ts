import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { dismiss, DISMISSED_KEY, readDismissed } from './announcements'
import { badgeText } from './navBadge'
import { useUiStore } from './uiStore'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

describe('ui store', () => {
  it('gives a replacing toast its own full 3 s', () => {
    const ui = useUiStore()
    ui.toast('one')
    vi.advanceTimersByTime(2_000)
    ui.toast('two')
    vi.advanceTimersByTime(2_999)
    expect(ui.toastText).toBe('two')
    vi.advanceTimersByTime(1)
    expect(ui.toastText).toBe('')
  })

  it('shows the error text of a failure', () => {
    const ui = useUiStore()
    ui.fail(Object.assign(new Error('x'), { code: 'offline' }))
    expect(ui.toastText).toBe('You are offline.')
  })

  it('answers an open question "no" when another is asked', async () => {
    const ui = useUiStore()
    const first = ui.ask('First?')
    const second = ui.ask('Second?')
    expect(await first).toBe(false)
    expect(ui.confirmText).toBe('Second?')
    ui.answer(true)
    expect(await second).toBe(true)
    expect(ui.confirmText).toBe('')
    ui.answer(true) // nothing pending: no error
  })
})

describe('badges and dismissed announcements', () => {
  it.each([
    [0, ''], [1, '1'], [99, '99'], [100, '99+'], [5000, '99+'],
  ])('badge for %i is %j', (n, want) => {
    expect(badgeText(n)).toBe(want)
  })

  it('keeps the newest 50 dismissals', () => {
    localStorage.clear()
    let list: string[] = []
    for (let i = 1; i <= 51; i++) list = dismiss(list, `a${i}`)
    expect(list).toHaveLength(50)
    expect(list[0]).toBe('a2')
    expect(readDismissed()).toEqual(list)
  })

  it.each([['not JSON', '{'], ['not a list', '{"a":1}'], ['mixed', '["a",1,null]']])(
    'reads %s storage safely',
    (_name, raw) => {
      localStorage.setItem(DISMISSED_KEY, raw)
      expect(readDismissed().every((id) => typeof id === 'string')).toBe(true)
    },
  )

  it('still dismisses for the page when storage refuses the write', () => {
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full')
    })
    expect(dismiss([], 'x')).toEqual(['x'])
    set.mockRestore()
  })
})
