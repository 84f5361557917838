#!/usr/bin/env python3
"""Writes the images of a Windows icon file as PNG files in a freedesktop icon-theme tree.

    python3 packaging/ico_to_png.py assets/icon.ico OUT_DIR --name quillon --sizes 16 32 48 256

writes OUT_DIR/hicolor/<n>x<n>/apps/<name>.png for every requested size. Every size must be in the
icon file: nothing is scaled. Images stored as PNG are copied unchanged; 32-bit bitmaps (what
tools/make_icon.py writes below 256 pixels) are re-encoded. Only the Python standard library is used.
"""

import argparse
import struct
import sys
import zlib
from pathlib import Path

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def icon_entries(data):
    """(size, image bytes) for each square image of the icon file."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    entries = []
    for i in range(count):
        width, height, _colours, _reserved, _planes, _bpp, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        width, height = width or 256, height or 256
        if width != height:
            continue
        if offset + size > len(data):
            raise ValueError(f"image {i} lies beyond the end of the file")
        entries.append((width, data[offset:offset + size]))
    return entries


def png_from_png_or_bitmap(size, image):
    if image.startswith(PNG_SIGNATURE):
        return image
    header_size, width, height, _planes, bpp = struct.unpack_from("<IiiHH", image, 0)
    # An icon bitmap is stored bottom-up with twice its height (colour rows, then the AND mask).
    if width != size or abs(height) != 2 * size:
        raise ValueError(f"{size}-pixel bitmap has the wrong dimensions {width}x{height}")
    if bpp != 32:
        raise ValueError(f"{size}-pixel image is a {bpp}-bit bitmap; only 32-bit bitmaps are read")
    stride = size * 4
    rows = []
    for y in range(size):
        start = header_size + (size - 1 - y) * stride
        bgra = image[start:start + stride]
        rgba = bytearray(stride)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = bgra[2::4], bgra[1::4], bgra[0::4], bgra[3::4]
        rows.append(b"\x00" + bytes(rgba))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("icon", type=Path)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--name", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", required=True)
    args = parser.parse_args()

    available = dict(icon_entries(args.icon.read_bytes()))
    missing = [s for s in args.sizes if s not in available]
    if missing:
        sys.exit(f"{args.icon}: no image of size {', '.join(map(str, missing))} "
                 f"(it has {', '.join(map(str, sorted(available)))})")
    for size in args.sizes:
        target = args.out_dir / "hicolor" / f"{size}x{size}" / "apps" / f"{args.name}.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        tmp = target.with_suffix(".tmp")
        tmp.write_bytes(png_from_png_or_bitmap(size, available[size]))
        tmp.replace(target)


if __name__ == "__main__":
    main()
