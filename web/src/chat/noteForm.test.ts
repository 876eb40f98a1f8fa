import { describe, expect, it } from 'vitest'

import { noteFormFromMeta, splitTags } from './noteForm'

describe('note form', () => {
  it.each([
    ['work, family', ['work', 'family']],
    ['工作，家人、朋友', ['工作', '家人', '朋友']],
    [' , ,a,, b ', ['a', 'b']],
    ['', []],
  ])('splits %j into tags', (text, tags) => {
    expect(splitTags(text)).toEqual(tags)
  })

  it('fills from the stored note, the nickname falling back to the alias', () => {
    expect(noteFormFromMeta({ note: 'Bobby', tags: ['a', 'b'], memo: 'm' }, 'alias')).toEqual({ note: 'Bobby', tags: 'a, b', memo: 'm' })
    expect(noteFormFromMeta({ note: '', tags: [], memo: '' }, 'alias').note).toBe('alias')
    expect(noteFormFromMeta(undefined)).toEqual({ note: '', tags: '', memo: '' })
  })
})
