import { describe, expect, it } from 'vitest'

import { classify, mapLink } from './links'

const HOST = 'quvo.example'
const fp10 = 'AbCdEfGh12'
const tok16 = 'abcdefghijklmnop'

describe('mapLink', () => {
  it.each([
    ['scheme link with host u', `quvo://u/Alice?fp=${fp10}`, `/add?u=alice&fp=${fp10}`],
    ['scheme link without host', 'quvo:///c/token_123', '/add?c=token_123'],
    ['scheme link, slashes collapsed', 'quvo:////u/bob/', '/add?u=bob'],
    ['scheme invite', `quvo://g/${tok16}`, `/join?g=${tok16}`],
    ['web host invite', `https://${HOST}/g/${tok16}`, `/join?g=${tok16}`],
    ['web host invite, 15 characters', `https://${HOST}/g/${tok16.slice(1)}`, null],
    ['www subdomain, any case', `https://WWW.Quvo.Example/u/Bob_1`, '/add?u=bob_1'],
    ['web host with the default port written out', `https://${HOST}:443/u/bob`, null],
    ['web host with another port', `https://${HOST}:8443/u/bob`, null],
    ['user information', `https://eve@${HOST}/u/bob`, null],
    ['user information in a scheme link', 'quvo://eve:pw@u/bob', null],
    ['plain http web host', `http://${HOST}/u/bob`, null],
    ['other host', `https://evil.example/u/bob`, null],
    ['surrounding white space', `  https://${HOST}/u/bob \n`, '/add?u=bob'],
    ['too long after trimming', `https://${HOST}/u/bob?x=${'a'.repeat(600)}`, null],
    ['fingerprint of 7 is dropped', `https://${HOST}/u/bob?fp=abcdefg`, '/add?u=bob'],
    ['fingerprint of 64 is kept', `https://${HOST}/u/bob?fp=${'a'.repeat(64)}`, `/add?u=bob&fp=${'a'.repeat(64)}`],
    ['fingerprint of 65 is dropped', `https://${HOST}/u/bob?fp=${'a'.repeat(65)}`, '/add?u=bob'],
    ['invite never carries a fingerprint', `https://${HOST}/g/${tok16}?fp=${fp10}`, `/join?g=${tok16}`],
    ['user name of 65', `https://${HOST}/u/${'a'.repeat(65)}`, null],
    ['user name with a dash', `https://${HOST}/u/a-b`, null],
    ['contact token of 7', `https://${HOST}/c/abcdefg`, null],
    ['app host prefers u over c', `https://app.${HOST}/add?u=Alice&c=tokentoken`, '/add?u=alice'],
    ['app host with c', `https://app.${HOST}/add/?c=tokentoken&fp=${fp10}`, `/add?c=tokentoken&fp=${fp10}`],
    ['app host add without u or c', `https://app.${HOST}/add`, null],
    ['app host invalid u beside a valid c', `https://app.${HOST}/add?u=a-b&c=tokentoken`, null],
    ['app host join', `https://app.${HOST}/join?g=${tok16}`, `/join?g=${tok16}`],
    ['app host other path', `https://app.${HOST}/u/bob`, null],
    ['not a URL', 'u/bob', null],
  ])('%s', (_name, link, want) => {
    expect(mapLink(link, HOST)).toBe(want)
  })
})

describe('classify', () => {
  const page = 'http://127.0.0.1:5173/chats'
  it.each([
    ['in-page link', '/contacts', { kind: 'ignore' }],
    ['same origin absolute', 'http://127.0.0.1:5173/me', { kind: 'ignore' }],
    ['contact link of the web host', `https://${HOST}/u/Alice`, { kind: 'route', to: '/add?u=alice' }],
    ['scheme link', `quvo://g/${tok16}`, { kind: 'route', to: `/join?g=${tok16}` }],
    ['invite too short opens outside', `https://${HOST}/g/${tok16.slice(1)}`, { kind: 'external', url: `https://${HOST}/g/${tok16.slice(1)}` }],
    ['other secure site', 'https://example.org/a', { kind: 'external', url: 'https://example.org/a' }],
    ['plain web', 'http://example.org/', { kind: 'external', url: 'http://example.org/' }],
    ['mail', 'mailto:a@example.org', { kind: 'external', url: 'mailto:a@example.org' }],
    ['telephone', 'tel:+123', { kind: 'ignore' }],
    ['file', 'file:///etc/passwd', { kind: 'ignore' }],
    ['script', 'javascript:alert(1)', { kind: 'ignore' }],
    ['unknown scheme link', 'quvo://x/y', { kind: 'ignore' }],
  ])('%s', (_name, href, want) => {
    expect(classify(href, page, HOST)).toEqual(want)
  })

  it('ignores everything when the page address does not parse', () => {
    expect(classify('https://example.org/', 'not a url', HOST)).toEqual({ kind: 'ignore' })
  })
})
