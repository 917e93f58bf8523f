#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico with PNG images of 16 to 256 pixels.

The icon is our own: a rounded teal square with a white tick inside a round arrow (an order checked
and relayed back). Standard library only, so it runs anywhere: python3 tools/icon/make_icon.py OUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
TEAL = (0x0B, 0x7A, 0x75)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y):
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= 1 and 0 <= y <= 1


def near_segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2


def on_arc(x, y):
    # Three quarters of a ring around the tick, open at the top right, where the arrow head sits.
    d = math.hypot(x - 0.5, y - 0.5)
    angle = math.degrees(math.atan2(0.5 - y, x - 0.5)) % 360
    return 0.30 <= d <= 0.36 and not (20 <= angle <= 80)


def in_arrow_head(x, y):
    # A triangle at the ring's open end, pointing along the ring.
    ax, ay = 0.5 + 0.33 * math.cos(math.radians(80)), 0.5 - 0.33 * math.sin(math.radians(80))
    p = [(ax - 0.10, ay - 0.07), (ax - 0.10, ay + 0.13), (ax + 0.06, ay + 0.03)]

    def side(p1, p2):
        return (x - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (y - p2[1])

    s = [side(p[0], p[1]), side(p[1], p[2]), side(p[2], p[0])]
    return all(v >= 0 for v in s) or all(v <= 0 for v in s)


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return None
    tick = near_segment(x, y, 0.33, 0.52, 0.45, 0.64, 0.085) or near_segment(x, y, 0.45, 0.64, 0.68, 0.38, 0.085)
    return WHITE if tick or on_arc(x, y) or in_arrow_head(x, y) else TEAL


def render(size, samples=4):
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(samples):
                for si in range(samples):
                    c = pixel((i + (si + 0.5) / samples) / size, (j + (sj + 0.5) / samples) / size)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = samples * samples
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], 255 * acc[3] // n])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out):
    images = [render(s) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, png in zip(SIZES, images):
        dim = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
