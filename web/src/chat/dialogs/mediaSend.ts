export interface MediaFile {
  name: string
  type: string
}

export type TileKind = 'image' | 'video' | 'file'

export const tileKind = (f: MediaFile): TileKind =>
  f.type.startsWith('image/') ? 'image' : f.type.startsWith('video/') ? 'video' : 'file'

export function mediaSendView(files: readonly MediaFile[], original: boolean) {
  const media = files.filter((f) => tileKind(f) !== 'file').length
  return {
    albumNote: media > 1,
    spoilerBox: media > 0,
    qualityHint: original ? 'media.originalHint' : 'media.compressedHint',
  }
}

/**
 * The preview addresses of image tiles. Every way the dialog ends calls `release` once, which
 * frees them all; a second call does nothing.
 */
export class PreviewUrls {
  private readonly urls: (string | null)[]
  private released = false

  constructor(
    files: readonly (MediaFile & Blob)[],
    private readonly revoke: (url: string) => void = (u) => URL.revokeObjectURL(u),
    create: (b: Blob) => string = (b) => URL.createObjectURL(b),
  ) {
    this.urls = files.map((f) => (tileKind(f) === 'image' ? create(f) : null))
  }

  url(i: number): string | null {
    return this.released ? null : (this.urls[i] ?? null)
  }

  release(): void {
    if (this.released) return
    this.released = true
    for (const u of this.urls) if (u) this.revoke(u)
  }
}
