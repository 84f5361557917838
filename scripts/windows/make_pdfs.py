#!/usr/bin/env python3
"""Writes two small PDFs into the folder given: text.pdf (a page with a text layer) and scanned.pdf
(a page that is only an image of printed words, as a scanner makes it), for the Windows checks.
The image is drawn by ImageMagick's convert."""
import subprocess
import sys
import zlib
from pathlib import Path


def write_pdf(path, page_content, resources, extra_objects):
    """One page of 6 x 2 inches; extra_objects are the bodies of objects 5, 6, ..."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 432 144] /Resources " + resources + b" /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(page_content) + page_content + b"\nendstream",
    ] + extra_objects
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    Path(path).write_bytes(bytes(out))


def main():
    folder = Path(sys.argv[1])
    text = b"BT /F1 20 Tf 20 90 Td (Harbour tide tables for the northern quay) Tj ET"
    write_pdf(folder / "text.pdf", text, b"<< /Font << /F1 5 0 R >> >>",
              [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"])

    width, height = 1200, 400  # 200 dpi over 6 x 2 inches
    pixels = subprocess.run(
        ["convert", "-size", f"{width}x{height}", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64",
         "-fill", "black", "-annotate", "+60+230", "The lighthouse keeper writes", "-depth", "8", "gray:-"],
        check=True, capture_output=True).stdout
    assert len(pixels) == width * height, len(pixels)
    image = zlib.compress(pixels)
    content = b"q 432 0 0 144 0 0 cm /Im1 Do Q"
    write_pdf(folder / "scanned.pdf", content, b"<< /XObject << /Im1 5 0 R >> >>",
              [b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
               b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (width, height, len(image))
               + image + b"\nendstream"])


if __name__ == "__main__":
    main()
