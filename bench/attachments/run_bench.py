#!/usr/bin/env python3
"""PDF text extraction: Quillon's extract_pdf against `mutool draw -F txt` on the same files, in one run.

Each side runs as its own process per file (start-up included on both sides) and, once more, on all
files in a single process, --repeat times, alternately so that both sides see the same machine load.
Our side runs with OCR switched off, as mutool does no OCR. Then OCR: seconds per page for scanned pages at 200 dpi.

    bench/attachments/run_bench.py --bench build/bench/attachments/attachments_bench [PDF ...]

Without PDFs it takes the PDF manuals under /usr/share/doc.
"""
import argparse
import glob
import os
import resource
import shutil
import subprocess
import sys
import time


class Side:
    """Best wall-clock time and mean CPU time (user + system) of one command over several runs."""

    def __init__(self, cmd):
        self.cmd = cmd
        self.best_wall = None
        self.cpu_total = 0.0
        self.runs = 0

    def run_once(self):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.best_wall = wall if self.best_wall is None else min(self.best_wall, wall)
        self.cpu_total += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.runs += 1

    @property
    def cpu(self):
        return self.cpu_total / self.runs


def measure(ours_cmd, theirs_cmd, repeat):
    a, b = Side(ours_cmd), Side(theirs_cmd)
    for _ in range(repeat):  # alternately, so both sides see the same load
        a.run_once()
        b.run_once()
    return a, b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of the attachments_bench executable")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--ocr-pages", type=int, default=3, help="scanned pages to recognise (0: skip)")
    ap.add_argument("pdfs", nargs="*")
    args = ap.parse_args()

    pdfs = args.pdfs or sorted(set(glob.glob("/usr/share/doc/**/*.pdf", recursive=True)))
    if not pdfs:
        sys.exit("no PDFs given and none under /usr/share/doc")
    mutool = shutil.which("mutool")
    if not mutool:
        sys.exit("mutool not found (Debian package mupdf-tools)")
    version = subprocess.run([mutool, "-v"], capture_output=True, text=True).stderr.strip().splitlines()
    print(f"mutool: {version[0] if version else '?'}; {args.repeat} runs per side")

    def ours(files):
        return [args.bench, "text", "--no-ocr", *files]

    def theirs(files):
        return [mutool, "draw", "-q", "-F", "txt", "-o", os.devnull, *files]

    # Same output size on both sides shows that both did the same work (mutool adds a form feed and
    # a line feed after each page).
    rows = []
    for pdf in pdfs:
        pages = int(subprocess.run([args.bench, "pages", pdf], capture_output=True, check=True).stdout)
        our_bytes = len(subprocess.run(ours([pdf]), capture_output=True, check=True).stdout)
        their_bytes = len(subprocess.run([mutool, "draw", "-q", "-F", "txt", "-o", "-", pdf],
                                         capture_output=True, check=True).stdout)
        a, b = measure(ours([pdf]), theirs([pdf]), args.repeat)
        rows.append((os.path.basename(pdf), pages, our_bytes, their_bytes, a, b))
    total_pages = sum(r[1] for r in rows)
    a, b = measure(ours(pdfs), theirs(pdfs), args.repeat)
    rows.append(("all files, one process each", total_pages, None, None, a, b))

    print()
    print("wall: best of the runs; cpu: user + system, mean of the runs (steadier on a busy machine)")
    print(f"{'file':<30} {'pages':>5} {'bytes ours':>10} {'mutool':>8} {'wall ours':>9} {'mutool':>8} {'ratio':>6}"
          f" {'cpu ours':>9} {'mutool':>8} {'ratio':>6}")
    for name, pages, ob, tb, a, b in rows:
        ob = "" if ob is None else ob
        tb = "" if tb is None else tb
        print(f"{name:<30} {pages:>5} {ob:>10} {tb:>8} {a.best_wall * 1000:>7.1f}ms {b.best_wall * 1000:>6.1f}ms"
              f" {a.best_wall / b.best_wall:>6.2f} {a.cpu * 1000:>7.1f}ms {b.cpu * 1000:>6.1f}ms {a.cpu / b.cpu:>6.2f}")
    print("goal: ratio <= 1.10 (within 10% of mutool)")

    if args.ocr_pages > 0:
        print()
        out = subprocess.run([args.bench, "ocr", pdfs[0], str(args.ocr_pages)], capture_output=True, text=True)
        if out.returncode != 0:
            print("OCR: " + (out.stderr.strip() or "failed"))
        else:
            print(f"OCR (200 dpi render + Tesseract, pages of {os.path.basename(pdfs[0])} scanned at 150 dpi): "
                  + out.stdout.strip())


if __name__ == "__main__":
    main()
