import { afterEach, describe, expect, it } from 'vitest'

import { fitText, shareQr } from './qrCard'
import { platformDetector, resetDecoderChoice } from './qrDecode'

// 10 px per code unit, so a surrogate pair would count double
const measure = (s: string) => s.length * 10

describe('fitText', () => {
  it('keeps a text that fits, and shortens a 200-character title to fit with "…"', () => {
    expect(fitText('Ann', 920, measure)).toBe('Ann')
    const long = 'x'.repeat(200)
    const fitted = fitText(long, 920, measure)
    expect(fitted.endsWith('…')).toBe(true)
    expect(measure(fitted)).toBeLessThanOrEqual(920)
    expect(fitted.length).toBe(92)
  })

  it('never splits a code point', () => {
    const fitted = fitText('😀'.repeat(100), 925, measure)
    expect(fitted).toBe('😀'.repeat(45) + '…')
  })
})

describe('shareQr', () => {
  const png = new Blob([new Uint8Array([137, 80])], { type: 'image/png' })

  it.each([
    ['no share interface', {}, 'unsupported', null],
    ['files can be shared', { canShare: () => true }, 'shared', 'files'],
    ['files cannot be shared', { canShare: () => false }, 'shared', 'url'],
    ['the user dismisses it', { fail: 'AbortError' }, 'cancelled', 'files'],
    ['another failure', { fail: 'NotAllowedError' }, 'unsupported', 'files'],
  ])('%s', async (_name, opts, want, shape) => {
    const shared: ShareData[] = []
    const o = opts as { canShare?: () => boolean; fail?: string }
    const nav =
      'canShare' in o || 'fail' in o
        ? {
            canShare: o.canShare ?? (() => true),
            share: async (d: ShareData) => {
              shared.push(d)
              if (o.fail) throw Object.assign(new Error('x'), { name: o.fail })
            },
          }
        : {}
    expect(await shareQr('Join', 'https://quvo.app/g/x', png, 'quvo-group-qr.png', nav)).toBe(want)
    if (shape === 'files') {
      expect(shared[0]!.files?.[0]?.name).toBe('quvo-group-qr.png')
      expect(shared[0]!.text).toBe('Join')
    }
    if (shape === 'url') expect(shared[0]).toEqual({ text: 'Join', url: 'https://quvo.app/g/x' })
  })
})

describe('decoder choice', () => {
  afterEach(() => resetDecoderChoice())

  class Detector {
    constructor(public options?: unknown) {}
    async detect() {
      return []
    }
  }

  it.each([
    ['no detector', {}, false],
    ['a detector that lists qr_code', { BarcodeDetector: Object.assign(class extends Detector {}, { getSupportedFormats: async () => ['ean_13', 'qr_code'] }) }, true],
    ['a detector without QR codes', { BarcodeDetector: Object.assign(class extends Detector {}, { getSupportedFormats: async () => ['ean_13'] }) }, false],
    ['a detector without a format list', { BarcodeDetector: class extends Detector {} }, true],
  ])('%s', async (_name, scope, uses) => {
    expect((await platformDetector(scope as never)) !== null).toBe(uses)
  })
})
