#!/usr/bin/env python3
"""Draws Quillon's icon and writes it as a multi-size Windows icon file.

The design: a dark rounded tile with a blue ring (a "Q"), whose tail is a quill feather crossing
the ring's lower right and ending in a nib. Every size is rendered from the same vector shapes with
4x4 supersampling, so small sizes stay clean. Sizes below 256 are stored as 32-bit bitmaps (read
by every icon reader), 256 as PNG (as Windows expects for that size).

    python3 tools/make_icon.py [--out assets/icon.ico] [--png preview.png]

Only the Python standard library is used.
"""

import argparse
import math
import struct
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4

TILE_TOP = (0x24, 0x27, 0x3D)
TILE_BOTTOM = (0x12, 0x13, 0x22)
RING = (0x89, 0xB4, 0xFA)
FEATHER_BASE = (0x74, 0xA0, 0xF0)
FEATHER_TIP = (0xC8, 0xD4, 0xFF)
SHAFT = (0x1A, 0x1C, 0x30)


def _rounded_rect_inside(x, y, radius):
    """Unit square [0, 1] with rounded corners of `radius`."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius and 0 <= x <= 1 and 0 <= y <= 1


def _mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# The feather's axis runs from its upper-left tip to the nib at the lower right.
FEATHER_FROM = (0.40, 0.36)
FEATHER_TO = (0.86, 0.86)
FEATHER_WIDTH = 0.085


def _feather(x, y):
    """Colour of the feather at (x, y), or None outside it."""
    ax, ay = FEATHER_FROM
    bx, by = FEATHER_TO
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    t = ((x - ax) * ux + (y - ay) * uy) / length  # 0 at the tip, 1 at the nib
    v = (x - ax) * -uy + (y - ay) * ux  # signed distance from the axis
    # The vane: widest a third of the way down, tapering to a point at the tip and into the shaft.
    if 0.0 <= t <= 0.78:
        s = t / 0.78
        half = FEATHER_WIDTH * (math.sin(math.pi * s) ** 0.7) * (1.15 - 0.3 * s)
        # The vane is a little fuller on one side, as a real feather is.
        half_side = half * (1.0 if v < 0 else 0.8)
        if abs(v) <= half_side:
            if abs(v) <= 0.010 and t > 0.08:
                return SHAFT
            # Barbs: faint diagonal notches on the outer edge.
            if abs(v) > half_side * 0.78 and math.sin((t * 60.0) + v * 40.0) > 0.6:
                return _mix(FEATHER_BASE, TILE_BOTTOM, 0.35)
            return _mix(FEATHER_TIP, FEATHER_BASE, t / 0.78)
    # The bare shaft narrowing into the nib.
    if 0.78 <= t <= 1.0:
        half = 0.022 * (1.0 - t) / 0.22 + 0.002
        if abs(v) <= half:
            return RING
    return None


RING_CENTRE = (0.45, 0.45)
RING_RADIUS = 0.255
RING_HALF_THICKNESS = 0.055


def _sample(x, y):
    """RGBA of one sample point in unit coordinates."""
    if not _rounded_rect_inside(x, y, 0.22):
        return (0, 0, 0, 0)
    colour = _mix(TILE_TOP, TILE_BOTTOM, y)
    r = math.hypot(x - RING_CENTRE[0], y - RING_CENTRE[1])
    if abs(r - RING_RADIUS) <= RING_HALF_THICKNESS:
        # A soft light from the upper left.
        shade = 0.15 * ((x - RING_CENTRE[0]) + (y - RING_CENTRE[1])) / RING_RADIUS
        colour = _mix(RING, TILE_BOTTOM, max(0.0, shade))
    feather = _feather(x, y)
    if feather is not None:
        colour = feather
    return (colour[0], colour[1], colour[2], 255)


def render(size):
    """Rows of RGBA tuples, top row first."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    r, g, b, a = _sample(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] > 0:
                pixel = tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(alpha)),)
            else:
                pixel = (0, 0, 0, 0)
            row.append(pixel)
        rows.append(row)
    return rows


def png_bytes(rows):
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def bmp_entry_bytes(rows):
    """A 32-bit icon bitmap: header with doubled height, BGRA rows bottom-up, then the AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """`images`: list of (size, encoded entry bytes)."""
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=root / "assets" / "icon.ico")
    parser.add_argument("--png", type=Path, help="also write the 256-pixel image as PNG")
    args = parser.parse_args()

    images = []
    for size in SIZES:
        rows = render(size)
        data = png_bytes(rows) if size >= 256 else bmp_entry_bytes(rows)
        images.append((size, data))
        if args.png and size == 256:
            args.png.write_bytes(png_bytes(rows))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_bytes(ico_bytes(images))
    print(f"wrote {args.out} ({', '.join(str(s) for s in SIZES)} px)")


if __name__ == "__main__":
    main()
