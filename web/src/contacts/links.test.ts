import { describe, expect, it } from 'vitest'

import { addRoute, groupInviteUrl, parseAddInput, parseContactLink, parseGroupLink, withFingerprint } from './links'

const HOST = 'quvo.test'
const TOKEN16 = 'abcdEFGH1234_-xy'

describe('parseContactLink', () => {
  it.each([
    ['quvo.test/u/@MiXed_1', { kind: 'username', value: 'mixed_1' }],
    ['https://quvo.test/u/ada', { kind: 'username', value: 'ada' }],
    ['HTTPS://WWW.QUVO.TEST/u/ada', { kind: 'username', value: 'ada' }],
    ['https://app.quvo.test/u/ada', { kind: 'username', value: 'ada' }],
    ['https://www.app.quvo.test/u/ada', { kind: 'username', value: 'ada' }],
    ['http://localhost:5173/u/ada', { kind: 'username', value: 'ada' }],
    ['  https://quvo.test/c/abcd1234  ', { kind: 'token', value: 'abcd1234' }],
    ['https://quvo.test/u/%40Ada', { kind: 'username', value: 'ada' }],
    ['https://quvo.test/u/ada?fp=ABCdef12_-', { kind: 'username', value: 'ada', fp: 'ABCdef12_-' }],
    ['https://quvo.test/u/ada?fp=short', { kind: 'username', value: 'ada' }],
    ['https://quvo.test/u/ada?fp=bad%20fp!!', { kind: 'username', value: 'ada' }],
    ['https://quvo.test/add?u=ada&c=abcd1234', { kind: 'username', value: 'ada' }],
    ['https://quvo.test/add?c=abcd1234&fp=ABCdef12', { kind: 'token', value: 'abcd1234', fp: 'ABCdef12' }],
    ['https://quvo.test/add?u=&c=abcd1234', { kind: 'token', value: 'abcd1234' }],
  ])('%j is a link', (text, target) => {
    expect(parseContactLink(text, 'localhost', HOST)).toEqual(target)
  })

  it.each([
    [''],
    ['   '],
    ['ada'],
    ['quvo.test'],
    ['https://quvo.test/c/abcd123'],
    ['https://evil.test/u/ada'],
    ['https://quvo.test.evil.test/u/ada'],
    ['ftp://quvo.test/u/ada'],
    ['javascript://quvo.test/u/ada'],
    ['https://quvo.test/add?u=b@d!&c=abcd1234'],
    ['https://quvo.test/u/%E0%A4%A'],
    ['https://quvo.test/u/ada/more'],
    ['https://quvo.test/x/ada'],
    ['https://quvo.test/u/' + 'a'.repeat(33)],
    ['https://quvo.test/add'],
    ['quvo .test/u/ada'],
  ])('%j is no link', (text) => {
    expect(parseContactLink(text, 'localhost', HOST)).toBeNull()
  })

  it('takes the page host only when given', () => {
    expect(parseContactLink('http://localhost:5173/u/ada', undefined, HOST)).toBeNull()
  })
})

describe('parseAddInput', () => {
  it.each([
    ['ab', { kind: 'invalid', reason: 'short' }],
    ['@Abc', { kind: 'search', q: 'abc' }],
    ['a'.repeat(33), { kind: 'invalid', reason: 'long' }],
    ['ada-b', { kind: 'invalid', reason: 'chars' }],
    ['\u{1F600}\u{1F600}', { kind: 'invalid', reason: 'chars' }],
    ['\u{1F600}', { kind: 'invalid', reason: 'short' }],
    ['  @Ada_B ', { kind: 'search', q: 'ada_b' }],
    ['quvo.test/u/ada', { kind: 'link', target: { kind: 'username', value: 'ada' } }],
  ])('%j', (text, answer) => {
    expect(parseAddInput(text, undefined, HOST)).toEqual(answer)
  })
})

describe('routes and urls', () => {
  it('builds add routes and fingerprinted urls', () => {
    expect(addRoute({ kind: 'username', value: 'ada' })).toBe('/add?u=ada')
    expect(addRoute({ kind: 'token', value: 'abcd1234', fp: 'ABCdef12' })).toBe('/add?c=abcd1234&fp=ABCdef12')
    expect(addRoute({ kind: 'token', value: 'abcd1234', fp: 'x' })).toBe('/add?c=abcd1234')
    expect(withFingerprint('https://quvo.test/u/ada', 'ABCdef12')).toBe('https://quvo.test/u/ada?fp=ABCdef12')
    expect(withFingerprint('https://quvo.test/add?u=ada', 'ABCdef12')).toBe('https://quvo.test/add?u=ada&fp=ABCdef12')
    expect(withFingerprint('https://quvo.test/u/ada', 'no')).toBe('https://quvo.test/u/ada')
    expect(groupInviteUrl(TOKEN16, HOST)).toBe('https://quvo.test/g/' + TOKEN16)
  })
})

describe('parseGroupLink', () => {
  it.each([
    ['https://quvo.test/g/' + TOKEN16, TOKEN16],
    ['quvo.test/g/' + TOKEN16, TOKEN16],
    ['https://APP.quvo.test/join?g=' + TOKEN16, TOKEN16],
    ['https://www.quvo.test/join?g=' + TOKEN16, TOKEN16],
    ['http://localhost:5173/g/' + TOKEN16, TOKEN16],
    ['https://quvo.test/join?g=' + TOKEN16.slice(1), null],
    ['https://www.app.quvo.test/g/' + TOKEN16, null],
    ['https://quvo.test/g/' + TOKEN16.slice(0, 15) + '%41', null],
    ['https://quvo.test/g/' + TOKEN16 + '/x', null],
    ['https://evil.test/g/' + TOKEN16, null],
    ['https://quvo.test/g/' + 'a'.repeat(65), null],
    ['', null],
  ])('%j → %j', (text, token) => {
    expect(parseGroupLink(text, 'localhost', HOST)).toBe(token)
  })
})
