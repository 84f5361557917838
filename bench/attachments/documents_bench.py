#!/usr/bin/env python3
"""Documents as people have them, through quillon-server: every HTML, EPUB, DOCX, ODT and text-family
file under the documentation folder, plus DOCX, ODT and EPUB files pandoc makes from the first of
its HTML pages, all through the batch endpoint; then the extracted text of the HTML, DOCX and ODT
files against `pandoc -t plain`, and a ZIP bomb.

  python3 bench/attachments/documents_bench.py --build-dir build [--root /usr/share/doc] [--out table.md]

Reported: files refused as unsupported or failed (with the reason of each), files per second and the
service's peak resident memory; word agreement with pandoc (the share of pandoc's words, lower case,
counted as a multiset, that our text also has), the time of each (our extraction through
/api/attachments/extract, one request per file, against pandoc run once per file; one run); a DOCX
of about 1 MB that unpacks to 1 GiB, a 20000 x 20000 8-bit PNG, a PDF page of 200 x 200 inches
without text, a 20000 x 20000 TIFF, a 16000 x 16000 WebP and a 20000 x 20000 run-length BMP: each answer, its time and the peak resident memory of the service and its children
(sampled every 50 ms).

Goals: no supported file refused or failed except damaged ones; word agreement >= 95 %; at least
5x pandoc's speed; each of the large files answered within 10 s under 600 MB. Needs pandoc and
cwebp (installed with apt-get when missing and run as root). A measurement: exits 0 whether the goals are
met or not."""
import argparse
import collections
import json
import os
import re
import shutil
import struct
import threading
import zlib
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rag"))
from ingest_bench import Service, groups, multipart  # noqa: E402

TEXT_FAMILY = (".txt", ".md", ".rst", ".adoc", ".org", ".tex", ".json", ".yaml", ".yml", ".xml", ".toml", ".ini",
               ".tsv", ".csv", ".log")
DOCUMENTS = (".html", ".htm", ".xhtml", ".epub", ".fb2", ".docx", ".odt", ".pptx", ".odp")
COMPARED = (".html", ".htm", ".xhtml", ".docx", ".odt")
GENERATED_FROM = 60  # HTML pages pandoc turns into each of DOCX, ODT and EPUB
BATCH_BYTES = 64 << 20


def corpus(root):
    out = []
    for dirpath, dirnames, files in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            if name.lower().endswith(TEXT_FAMILY + DOCUMENTS) and os.path.isfile(path) and not os.path.islink(path):
                out.append(path)
    return out


def generate(html_pages, work):
    """DOCX, ODT and EPUB files pandoc writes from HTML pages, under distinct names."""
    out = []
    folder = os.path.join(work, "generated")
    os.makedirs(folder, exist_ok=True)
    for i, page in enumerate(html_pages):
        stem = f"{i:03d}-" + re.sub(r"[^A-Za-z0-9._-]", "_", os.path.splitext(os.path.basename(page))[0])
        for ext in (".docx", ".odt", ".epub"):
            target = os.path.join(folder, stem + ext)
            r = subprocess.run(["pandoc", "-f", "html", page, "-o", target], capture_output=True, timeout=120)
            if r.returncode == 0:
                out.append(target)
    return out


def words(text):
    return collections.Counter(w for w in re.findall(r"\w+", text.lower()))


def agreement(ours, theirs):
    """Share of pandoc's words (as a multiset) that our text has too."""
    total = sum(theirs.values())
    if total == 0:
        return None
    return sum(min(n, ours.get(w, 0)) for w, n in theirs.items()) / total


def bomb(path, unpacked=1 << 30):
    """A DOCX whose document part unpacks to `unpacked` bytes of spaces."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            block = b" " * (1 << 20)
            for _ in range(unpacked >> 20):
                f.write(block)


def huge_png(path, side=20000):
    """An 8-bit grey PNG of side x side pixels: white, a dark bar across the middle."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    packer = zlib.compressobj(9)
    white = b"\0" + b"\xff" * side
    dark = b"\0" + b"\xff" * (side // 10) + b"\x00" * (side - side // 5) + b"\xff" * (side // 10)
    data = b"".join(packer.compress(dark if abs(y - side // 2) < side // 20 else white) for y in range(side))
    data += packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", data) + chunk(b"IEND", b""))


def huge_tiff(path, side=20000, rows=64):
    """The same picture as huge_png as an 8-bit grey TIFF, deflated in strips of `rows` rows."""
    white = b"\xff" * side
    dark = b"\xff" * (side // 10) + b"\x00" * (side - side // 5) + b"\xff" * (side // 10)
    strips = [zlib.compress(b"".join(dark if abs(y - side // 2) < side // 20 else white
                                     for y in range(y0, min(side, y0 + rows))), 9) for y0 in range(0, side, rows)]
    out = bytearray(b"II*\0\0\0\0\0")
    offsets = []
    for strip in strips:
        offsets.append(len(out))
        out += strip
    at_offsets = len(out)
    out += struct.pack("<%dI" % len(strips), *offsets)
    at_counts = len(out)
    out += struct.pack("<%dI" % len(strips), *[len(s) for s in strips])
    ifd = len(out)
    # (tag, type, count, value): 3 SHORT, 4 LONG
    entries = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
               (273, 4, len(strips), at_offsets), (277, 3, 1, 1), (278, 4, 1, rows), (279, 4, len(strips), at_counts)]
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack("<HHII", tag, kind, count, value) if kind == 4 else struct.pack("<HHIHH", tag, kind, count, value, 0)
    out += struct.pack("<I", 0)
    out[4:8] = struct.pack("<I", ifd)
    with open(path, "wb") as f:
        f.write(out)


def huge_bmp(path, side=20000):
    """The same picture as huge_png as a run-length encoded 8-bit BMP (rows bottom first)."""
    def runs(n, index):
        out = b""
        while n > 0:
            k = min(255, n)
            out += bytes([k, index])
            n -= k
        return out
    white = runs(side, 1) + b"\0\0"
    dark = runs(side // 10, 1) + runs(side - side // 5, 0) + runs(side // 10, 1) + b"\0\0"
    pixels = b"".join(dark if abs(y - side // 2) < side // 20 else white for y in range(side)) + b"\0\1"
    palette = b"\0\0\0\0" + b"\xff\xff\xff\0"
    offset = 14 + 40 + len(palette)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) +
                struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 1, len(pixels), 2835, 2835, 2, 0) + palette + pixels)


def huge_webp(path, work, side=16000):
    """The same picture as huge_png as a lossy WebP of side x side pixels (cwebp, Debian's webp)."""
    png = os.path.join(work, "webp-source.png")
    huge_png(png, side)
    subprocess.run(["cwebp", "-quiet", "-q", "60", png, "-o", path], check=True)
    os.remove(png)


def poster_pdf(path, inches=200):
    """A PDF of one page of inches x inches with a drawn bar and no text."""
    side = inches * 72
    content = b"0 g %d %d %d %d re f" % (side // 7, side // 2, side * 5 // 7, side // 36)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R >>" % (side, side),
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    out, offsets = b"%PDF-1.4\n", []
    for i, obj in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def tree_rss_mib(pid):
    """Resident memory of a process and its children."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except OSError:
            pass
    return total / 1024


def large_file(build, work, path, route):
    """One large file sent to a service of its own: status, answer, seconds, peak MiB of the tree."""
    svc = Service(build, work)
    peak, done = [0.0], [False]

    def sample():
        while not done[0]:
            peak[0] = max(peak[0], tree_rss_mib(svc.proc.pid))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        body, ctype = multipart([path])
        t0 = time.perf_counter()
        status, answer = svc.request("POST", route, body, ctype)
        return status, answer, time.perf_counter() - t0, peak[0]
    finally:
        done[0] = True
        sampler.join()
        svc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--root", default="/usr/share/doc")
    ap.add_argument("--out", help="also write the table here")
    args = ap.parse_args()
    for tool, package in (("pandoc", "pandoc"), ("cwebp", "webp")):
        if shutil.which(tool) is None and os.geteuid() == 0 and shutil.which("apt-get"):
            subprocess.run(["apt-get", "install", "-y", "-qq", package], check=False)
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (apt-get install {package})")
    build = os.path.abspath(args.build_dir)
    work = tempfile.mkdtemp(prefix="quillon-documents-bench-")
    lines = []
    try:
        found = corpus(args.root)
        html = [p for p in found if p.lower().endswith((".html", ".htm", ".xhtml"))]
        made = generate(html[:GENERATED_FROM], work)
        files = found + made
        by_ext = collections.Counter(os.path.splitext(p)[1].lower() for p in files)
        print(f"corpus: {len(found)} files under {args.root}, {len(made)} generated: {dict(by_ext)}", file=sys.stderr)

        svc = Service(build, work)
        try:
            failures = []
            t0 = time.perf_counter()
            for group in groups(files, BATCH_BYTES):
                body, ctype = multipart(group)
                status, answer = svc.request("POST", "/api/rag/ingest/batch", body, ctype)
                if status != 200:
                    raise RuntimeError(f"batch refused: {status} {answer}")
                for path, item in zip(group, answer["results"]):
                    if "error" in item:
                        failures.append((path, item["error"]))
            batch_s = time.perf_counter() - t0
            batch_peak = svc.peak_mib()

            # Our text and pandoc's, file by file, for the formats pandoc reads.
            compared = [p for p in files if p.lower().endswith(COMPARED)]
            ours_s = theirs_s = 0.0
            shares = collections.defaultdict(list)
            pooled = collections.defaultdict(lambda: [0, 0])
            low = []
            for path in compared:
                body, ctype = multipart([path])
                t0 = time.perf_counter()
                status, answer = svc.request("POST", "/api/attachments/extract", body, ctype)
                ours_s += time.perf_counter() - t0
                ours = answer.get("text", "") if status == 200 and answer else ""
                t0 = time.perf_counter()
                r = subprocess.run(["pandoc", path, "-t", "plain", "--wrap=none"], capture_output=True, timeout=300)
                theirs_s += time.perf_counter() - t0
                if r.returncode != 0:
                    continue
                theirs_words = words(r.stdout.decode("utf-8", "replace"))
                share = agreement(words(ours), theirs_words)
                if share is None:
                    continue
                ext = os.path.splitext(path)[1].lower()
                shares[ext].append(share)
                total = sum(theirs_words.values())
                pooled[ext][0] += share * total
                pooled[ext][1] += total
                if share < 0.9:
                    low.append((share, path))

        finally:
            svc.stop()
        # Each large file on a service of its own, so that its peak memory is that file's.
        bomb_path = os.path.join(work, "bomb.docx")
        bomb(bomb_path)
        png_path = os.path.join(work, "scan-20000.png")
        huge_png(png_path)
        pdf_path = os.path.join(work, "poster-200in.pdf")
        poster_pdf(pdf_path)
        tiff_path = os.path.join(work, "scan-20000.tiff")
        huge_tiff(tiff_path)
        webp_path = os.path.join(work, "scan-16000.webp")
        huge_webp(webp_path, work)
        bmp_path = os.path.join(work, "scan-20000.bmp")
        huge_bmp(bmp_path)
        large = [(f"DOCX of {os.path.getsize(bomb_path) / 1e6:.1f} MB unpacking to 1 GiB", bomb_path, "/api/rag/ingest"),
                 (f"20000 x 20000 8-bit PNG ({os.path.getsize(png_path) / 1e3:.0f} KB)", png_path, "/api/attachments/extract"),
                 ("PDF page of 200 x 200 inches without text", pdf_path, "/api/attachments/extract"),
                 (f"20000 x 20000 8-bit TIFF ({os.path.getsize(tiff_path) / 1e3:.0f} KB)", tiff_path, "/api/attachments/extract"),
                 (f"16000 x 16000 lossy WebP ({os.path.getsize(webp_path) / 1e3:.0f} KB)", webp_path, "/api/attachments/extract"),
                 (f"20000 x 20000 run-length BMP ({os.path.getsize(bmp_path) / 1e3:.0f} KB)", bmp_path, "/api/attachments/extract")]
        large_results = [(label,) + large_file(build, work, path, route) for label, path, route in large]

        lines += [
            "# Documents as people have them",
            "",
            f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores; "
            f"{len(found)} files under {args.root} and {len(made)} made by pandoc from its first "
            f"{GENERATED_FROM} HTML pages: " + ", ".join(f"{n} {e}" for e, n in sorted(by_ext.items())) + ".",
            "",
            f"- Batch ingestion: {len(files)} files in {batch_s:.1f} s, {len(files) / batch_s:.1f} files/s, "
            f"peak resident memory {batch_peak:.0f} MiB; refused or failed: {len(failures)}.",
        ]
        for path, error in failures[:20]:
            lines.append(f"  - {path}: {error}")
        lines += ["", "| format | files compared | word agreement (pooled) | median | lowest |", "|---|---:|---:|---:|---:|"]
        all_words = all_agreed = 0.0
        for ext in sorted(shares):
            s = sorted(shares[ext])
            agreed, total = pooled[ext]
            all_words += total
            all_agreed += agreed
            lines.append(f"| {ext} | {len(s)} | {100 * agreed / total:.1f} % | {100 * s[len(s) // 2]:.1f} % | "
                         f"{100 * s[0]:.1f} % |")
        overall = all_agreed / all_words if all_words else 0
        speed = theirs_s / ours_s if ours_s else 0
        lines += [
            "",
            f"- Goal: no supported file refused or failed (damaged ones aside): {len(failures)} -> "
            f"{'PASS' if not failures else 'see the list above'}",
            f"- Goal: word agreement with pandoc >= 95 %: {100 * overall:.1f} % of pandoc's words -> "
            f"{'PASS' if overall >= 0.95 else 'FAIL'}",
            f"- Goal: >= 5x pandoc's speed on the same files: ours {ours_s:.1f} s, pandoc {theirs_s:.1f} s "
            f"= {speed:.1f}x -> {'PASS' if speed >= 5 else 'FAIL'}",
        ]
        for label, status, answer, seconds, peak in large_results:
            shown = answer.get("detail") or answer.get("message") if isinstance(answer, dict) else answer
            lines.append(f"- {label}: HTTP {status} ({shown}) in {seconds:.1f} s, peak {peak:.0f} MiB (service and "
                         f"children) -> {'PASS' if seconds <= 10 and peak < 600 else 'FAIL'}")
        if low:
            lines.append("- Files under 90 % agreement: " + ", ".join(f"{os.path.basename(p)} ({100 * s:.0f} %)"
                                                                    for s, p in sorted(low)[:10]))
        text = "\n".join(lines) + "\n"
        sys.stdout.write(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
