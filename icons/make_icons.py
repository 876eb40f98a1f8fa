#!/usr/bin/env python3
"""Draws the shell's icon set (a rounded square with a speech-ring mark) without image tools."""
import struct
import zlib


def pixel(x, y, s):
    # Rounded square background.
    r = 0.22 * s
    cx = min(max(x, r), s - r)
    cy = min(max(y, r), s - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # Ring with a short tail: the mark.
    d = ((x - 0.5 * s) ** 2 + (y - 0.47 * s) ** 2) ** 0.5
    ring = abs(d - 0.25 * s) < 0.055 * s
    tx, ty = (x - 0.58 * s), (y - 0.62 * s)
    along = (tx + ty) / 2 ** 0.5
    across = abs(tx - ty) / 2 ** 0.5
    tail = 0 <= along <= 0.25 * s and across < 0.055 * s
    return (255, 255, 255, 255) if ring or tail else (59, 91, 219, 255)


def render(s, ss=4):
    rows = []
    for y in range(s):
        row = bytearray([0])
        for x in range(s):
            acc = [0, 0, 0, 0]
            for j in range(ss):
                for i in range(ss):
                    p = pixel(x + (i + 0.5) / ss, y + (j + 0.5) / ss, s)
                    a = p[3]
                    for k in range(3):
                        acc[k] += p[k] * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            row += bytes(
                [int(acc[k] / acc[3]) if acc[3] else 0 for k in range(3)] + [int(round(a))])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    pngs = {s: render(s) for s in (16, 24, 32, 48, 64, 128, 256)}
    for name, s in (("32x32.png", 32), ("64x64.png", 64), ("128x128.png", 128),
                    ("128x128@2x.png", 256)):
        open(name, "wb").write(pngs[s])
    sizes = (16, 24, 32, 48, 64, 128, 256)
    head = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, blobs = b"", b""
    for s in sizes:
        data = pngs[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    open("icon.ico", "wb").write(head + entries + blobs)
    parts = b"".join(kind + struct.pack(">I", len(pngs[s]) + 8) + pngs[s]
                     for kind, s in ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
                                     (b"ic08", 256)))
    open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(parts) + 8) + parts)


if __name__ == "__main__":
    main()
