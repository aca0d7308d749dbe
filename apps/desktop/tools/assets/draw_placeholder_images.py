#!/usr/bin/env python3
"""Draws the three placeholder brand images (site/mark.png 1024, favicon.png 64,
apple-touch-icon.png 180): 8-bit RGBA, transparent, a black speech-balloon outline with its tail
at the lower left. Standard library only. Usage: draw_placeholder_images.py <site folder>"""
import struct
import sys
import zlib


def png(size):
    rows = []
    stroke = max(2, size // 16)
    left, top, right, bottom = size * 0.12, size * 0.14, size * 0.88, size * 0.70
    radius = size * 0.16
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # distance outside the rounded rectangle (negative inside)
            cx = min(max(px, left + radius), right - radius)
            cy = min(max(py, top + radius), bottom - radius)
            d = ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5 - radius
            on = -stroke <= d <= 0
            # the tail: a triangle below the lower left
            tx, ty = px - size * 0.22, py - bottom
            if 0 <= ty <= size * 0.16 and 0 <= tx <= size * 0.16 - ty and (tx < stroke or size * 0.16 - ty - tx < stroke):
                on = True
            row += bytes([0, 0, 0, 255]) if on else bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


if __name__ == "__main__":
    site = sys.argv[1]
    for name, size in (("mark.png", 1024), ("favicon.png", 64), ("apple-touch-icon.png", 180)):
        with open(f"{site}/{name}", "wb") as out:
            out.write(png(size))
