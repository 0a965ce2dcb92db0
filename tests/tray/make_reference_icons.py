#!/usr/bin/python3
"""Draws the status icon's four pictures from their geometry, on its own, and writes
them as PNG files beside this script (icons/NAME.png). Run once; the test compares the
program's pictures with these pixel for pixel."""

import math
import os
import struct
import zlib

SIZE = 44
SCALE = 44 / 18

ICONS = {
    "idle": (False, (46, 224, 195, 255)),
    "session": (True, (46, 224, 195, 255)),
    "muted": (False, (154, 160, 156, 255)),
    "alert": (True, (245, 178, 61, 255)),
}


def to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def arch(u, v):
    best = min(
        to_segment(u, v, 3.5, 15, 3.5, 7.2),
        to_segment(u, v, 14.5, 15, 14.5, 7.2),
        to_segment(u, v, 6.9, 3.8, 11.1, 3.8),
    )
    if v <= 7.2 and u <= 6.9:
        best = min(best, abs(math.hypot(u - 6.9, v - 7.2) - 3.4))
    if v <= 7.2 and u >= 11.1:
        best = min(best, abs(math.hypot(u - 11.1, v - 7.2) - 3.4))
    return best


def draw(badge, colour):
    r, g, b, a = colour
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            k = 0
            for j in range(4):
                for i in range(4):
                    u = (x + (i + 0.5) * 0.25) / SCALE
                    v = (y + (j + 0.5) * 0.25) / SCALE
                    if arch(u, v) <= 1.1 or (badge and 7.2 <= u <= 10.8 and 8 <= v <= 11.6):
                        k += 1
            row += bytes((r, g, b, a * k // 16)) if k else bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(out, exist_ok=True)
    for name, (badge, colour) in ICONS.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(draw(badge, colour)))


if __name__ == "__main__":
    main()
