import { describe, expect, it, vi } from 'vitest'

import { attachmentKind, kindForMime, safeFileName, safeMediaBlob, saveBytes, thumbDataUrl } from './mediaTypes'

describe('media types', () => {
  it.each([
    ['image/JPEG', 'image'],
    ['image/svg+xml', 'file'],
    ['video/mp4', 'video'],
    ['audio/ogg', 'file'],
  ])('kindForMime(%s) = %s', (mime, kind) => expect(kindForMime(mime)).toBe(kind))

  it.each([
    [{ kind: 'image', mime: 'image/png' }, 'image'],
    [{ kind: 'image', mime: 'text/html' }, 'file'],
    [{ kind: 'voice', mime: 'audio/webm' }, 'voice'],
    [{ kind: 'weird', mime: 'video/webm' }, 'video'],
    [{ mime: 'application/pdf' }, 'file'],
  ] as const)('attachmentKind(%j) = %s', (ref, kind) => expect(attachmentKind(ref as never)).toBe(kind))

  it.each([
    ['IMAGE/PNG', 'image/png'],
    ['audio/webm;codecs=opus', 'audio/webm'],
    ['text/html', 'application/octet-stream'],
    ['image/svg+xml', 'application/octet-stream'],
    ['application/javascript', 'application/octet-stream'],
  ])('safeMediaBlob types %s as %s', (mime, type) => expect(safeMediaBlob(new Uint8Array(1), mime).type).toBe(type))

  it.each([
    ['report.pdf', 'report.pdf'],
    ['../../etc/passwd', '.._.._etc_passwd'],
    ['a<b>:"c"|?*.txt', 'a_b___c____.txt'],
    ['evil\u202Efdp.exe', 'evil_fdp.exe'],
    ['line\nbreak\u0000', 'line_break_'],
    ['   ', 'file'],
    ['x'.repeat(300), 'x'.repeat(180)],
  ])('safeFileName(%j) = %j', (name, want) => expect(safeFileName(name)).toBe(want))

  it('shows only plausible thumbnails', () => {
    expect(thumbDataUrl('QUJD')).toBe('data:image/jpeg;base64,QUJD')
    for (const bad of [undefined, '', 'QUJ', 'QU<>', 'A'.repeat(96_004)]) expect(thumbDataUrl(bad)).toBe('')
  })

  it('saves under the cleaned name as opaque bytes and revokes the address after 30 s', async () => {
    vi.useFakeTimers()
    const revoke = vi.spyOn(URL, 'revokeObjectURL')
    const create = vi.spyOn(URL, 'createObjectURL')
    const clicked: { download: string; href: string }[] = []
    document.addEventListener('click', (e) => {
      const a = e.target as HTMLAnchorElement
      clicked.push({ download: a.download, href: a.href })
      e.preventDefault()
    })
    try {
      saveBytes(new Uint8Array([1]), 'a/b\u202E.html')
      expect(clicked.map((c) => c.download)).toEqual(['a_b_.html'])
      expect((create.mock.calls[0]![0] as Blob).type).toBe('application/octet-stream')
      expect(document.querySelectorAll('a').length).toBe(0)
      vi.advanceTimersByTime(29_999)
      expect(revoke).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(revoke).toHaveBeenCalledWith(clicked[0]!.href)
    } finally {
      vi.useRealTimers()
      revoke.mockRestore()
      create.mockRestore()
    }
  })
})
