import { readFileSync } from 'node:fs'

import exifr from 'exifr'
import { describe, expect, it, vi } from 'vitest'

import { type ImageCodec, imageThumbnail, jpegName, MediaUnreadableError, prepareMedia, reencodeImage, videoInfo } from './processing'

const fixture = (name: string) => new Uint8Array(readFileSync(new URL('./fixtures/' + name, import.meta.url)))

/** A decoder that "sees" a picture of the given size (null: undecodable) and an encoder of a chosen output size. */
function fakeCodec(size: [number, number] | null, outBytes: (w: number, h: number) => number = (w, h) => Math.ceil((w * h) / 100)) {
  const encoded: { w: number; h: number; quality: number }[] = []
  const closed = vi.fn()
  const codec: ImageCodec = {
    decode: async () => (size ? { width: size[0], height: size[1], source: {} as CanvasImageSource, close: closed } : null),
    encodeJpeg: async (_image, w, h, quality) => {
      encoded.push({ w, h, quality })
      return new Uint8Array(outBytes(w, h)).fill(0xee)
    },
  }
  return { codec, encoded, closed }
}

const file = (bytes: Uint8Array, name: string, type: string) => new File([bytes as Uint8Array<ArrayBuffer>], name, { type })

describe('prepareMedia', () => {
  const jpeg = fixture('gps-II.jpg')

  it('re-encodes a large photo to 2,560 px when that is smaller', async () => {
    const { codec, encoded, closed } = fakeCodec([4000, 3000], () => 100)
    const out = await prepareMedia(file(jpeg, 'IMG_1.JPEG', 'image/jpeg'), false, codec)
    expect(encoded).toEqual([{ w: 2560, h: 1920, quality: 0.85 }])
    expect(out).toMatchObject({ name: 'IMG_1.jpg', mime: 'image/jpeg' })
    expect(out.data.length).toBe(100)
    expect(closed).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a re-encoding that is not smaller', false, 'image/jpeg'],
    ['the original-quality flag', true, 'image/jpeg'],
    ['a type written image/jpg', true, 'image/jpg'],
  ])('strips instead after %s', async (_, original, type) => {
    const { codec, encoded } = fakeCodec([32, 24], () => jpeg.length)
    const out = await prepareMedia(file(jpeg, 'holiday.jpeg', type), original, codec)
    expect(encoded.length).toBe(original ? 0 : 1)
    expect(out.name).toBe('holiday.jpeg')
    expect(out.mime).toBe(type)
    expect(await exifr.gps(out.data)).toBeUndefined()
    expect((await exifr.parse(out.data)).Make).toBe('Quvo')
  })

  it('re-encodes at full size what cannot be stripped, and refuses what cannot be decoded', async () => {
    const webp = new Uint8Array([0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4])
    const { codec, encoded } = fakeCodec([4000, 3000])
    const out = await prepareMedia(file(webp, 'shot.webp', 'image/webp'), true, codec)
    expect(encoded).toEqual([{ w: 4000, h: 3000, quality: 0.95 }])
    expect(out).toMatchObject({ name: 'shot.jpg', mime: 'image/jpeg' })

    const truncated = jpeg.slice(0, 60)
    const again = fakeCodec([32, 24])
    expect((await prepareMedia(file(truncated, 'cut.jpg', 'image/jpeg'), true, again.codec)).mime).toBe('image/jpeg')
    expect(again.encoded).toEqual([{ w: 32, h: 24, quality: 0.95 }])

    for (const [bytes, name, type] of [
      [truncated, 'cut.jpg', 'image/jpeg'],
      [webp, 'x.webp', 'image/webp'],
      [jpeg.slice(0, 2), 'x.png', 'image/png'],
    ] as const) {
      const failing = prepareMedia(file(bytes, name, type), false, fakeCodec(null).codec)
      await expect(failing).rejects.toBeInstanceOf(MediaUnreadableError)
      await expect(failing).rejects.toThrow('media_unreadable')
    }
  })

  it('sends GIFs and other files byte for byte and strips video locations', async () => {
    const gif = new Uint8Array([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 9, 9])
    const { codec, encoded } = fakeCodec([4000, 3000], () => 1)
    expect((await prepareMedia(file(gif, 'a.gif', 'image/gif'), false, codec)).data).toEqual(gif)
    expect((await prepareMedia(file(jpeg, 'a.pdf', 'application/pdf'), false, codec)).data).toEqual(jpeg)
    expect(encoded).toEqual([])
    const mp4 = fixture('location.mp4')
    const video = await prepareMedia(file(mp4, '', 'video/mp4'), false, codec)
    expect(video).toMatchObject({ name: 'file', mime: 'video/mp4' })
    expect(video.data.length).toBe(mp4.length)
    expect(new TextDecoder('latin1').decode(video.data)).not.toContain('+48.8577')
  })
})

describe('image helpers', () => {
  it.each([
    ['IMG.JPEG', 'IMG.jpg'],
    ['photo.heic', 'photo.jpg'],
    ['.png', 'photo.jpg'],
    ['archive.tar.gz', 'archive.tar.jpg'],
    ['noext', 'noext.jpg'],
    ['x.toolong', 'x.toolong.jpg'],
  ])('jpegName(%s) = %s', (name, want) => expect(jpegName(name)).toBe(want))

  it('scales to the longest side, never below one pixel, and answers nothing on failure', async () => {
    const cases: [[number, number], number, [number, number]][] = [
      [[3000, 4000], 2560, [1920, 2560]],
      [[100, 50], 2560, [100, 50]],
      [[10000, 1], 2560, [2560, 1]],
      [[333, 777], 0, [333, 777]],
    ]
    for (const [size, side, want] of cases) {
      const { codec } = fakeCodec(size)
      const r = await reencodeImage(new Blob([]), side, 0.85, codec)
      expect([r?.w, r?.h]).toEqual(want)
    }
    expect(await reencodeImage(new Blob([]), 0, 0.9, fakeCodec(null).codec)).toBeUndefined()
    const throwing: ImageCodec = { decode: async () => Promise.reject(new Error('x')), encodeJpeg: async () => null }
    expect(await reencodeImage(new Blob([]), 0, 0.9, throwing)).toBeUndefined()
  })

  it('makes thumbnails of pictures only, within 48,000 characters, with the source size', async () => {
    const pic = new File([new Uint8Array(4)], 'a.png', { type: 'image/png' })
    const ok = await imageThumbnail(pic, fakeCodec([4000, 3000], () => 300).codec)
    expect(ok).toMatchObject({ w: 4000, h: 3000 })
    expect(ok!.thumb.length).toBe(400)
    expect(await imageThumbnail(pic, fakeCodec([4000, 3000], () => 36_001).codec)).toBeUndefined()
    expect(await imageThumbnail(new File([], 'a.svg', { type: 'image/svg+xml' }), fakeCodec([1, 1]).codec)).toBeUndefined()
  })
})

describe('videoInfo', () => {
  it('gives up after the time-out and always releases the element and its address', async () => {
    const revoke = vi.spyOn(URL, 'revokeObjectURL')
    const info = await videoInfo(new Blob([new Uint8Array(8)], { type: 'video/webm' }), 20)
    expect(info).toEqual({})
    expect(revoke).toHaveBeenCalledTimes(1)
    revoke.mockRestore()
  })
})
