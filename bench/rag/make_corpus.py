#!/usr/bin/env python3
"""Assembles the benchmark corpus from the documentation that Debian packages install under
/usr/share/doc: READMEs, NEWS, change logs, plain-text and Markdown manuals (compressed ones are
unpacked). Copyright files (near-identical licence texts) and duplicates are left out, and each file
is capped so that no single package dominates. Writes one JSON object per line: {"name", "text"}.

Also writes the question set: sampled phrases of 3 to 8 words from random places in the corpus plus
a few written questions, the same for every run (fixed seed)."""
import argparse
import gzip
import hashlib
import json
import os
import random
import re
import sys

TEXT_NAMES = re.compile(r"(readme|news|changelog|changes|todo|faq|authors|thanks|history|usage|howto|install)",
                        re.IGNORECASE)
TEXT_SUFFIXES = (".txt", ".md", ".rst", ".text", ".org", ".asciidoc", ".adoc")

WRITTEN_QUESTIONS = [
    "how do I configure a proxy server",
    "what changed in the latest release",
    "license terms for redistribution of the source code",
    "fix for a buffer overflow security vulnerability",
    "how to build the package from source with make",
    "support for unicode and utf-8 encoding",
    "memory leak fixed in the parser",
    "python 3 compatibility",
    "where is the configuration file stored",
    "command line options for verbose output",
    "how to report bugs",
    "ssl certificate verification failed",
    "new upstream release with translations updated",
    "thread safety of the library",
    "compile with debugging symbols",
    "regular expression matching performance",
    "documentation of the api functions",
    "install the development headers",
    "timezone data update",
    "network socket timeout",
]


def wanted(path):
    base = os.path.basename(path).lower()
    if base.startswith("copyright") or base.endswith((".png", ".gif", ".jpg", ".svg", ".pdf")):
        return False
    stem = base[:-3] if base.endswith(".gz") else base
    return stem.endswith(TEXT_SUFFIXES) or bool(TEXT_NAMES.search(stem))


def read_text(path, cap):
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rb") as f:
            data = f.read(cap)
    except OSError:
        return None
    if b"\0" in data[:4096]:
        return None
    return data.decode("utf-8", errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/share/doc")
    ap.add_argument("--out", required=True)
    ap.add_argument("--questions", required=True)
    ap.add_argument("--chars", type=int, default=60_000_000, help="stop after this many characters")
    ap.add_argument("--cap", type=int, default=400_000, help="bytes taken from one file at most")
    ap.add_argument("--n-questions", type=int, default=100)
    args = ap.parse_args()

    paths = []
    for dirpath, _, files in os.walk(args.root):
        for name in files:
            p = os.path.join(dirpath, name)
            if os.path.isfile(p) and not os.path.islink(p) and wanted(p):
                paths.append(p)
    paths.sort()
    # Interleave packages so that a cut at any size holds many of them.
    random.Random(3).shuffle(paths)

    seen = set()
    total = 0
    docs = []
    for p in paths:
        text = read_text(p, args.cap)
        if not text or not text.strip():
            continue
        digest = hashlib.sha1(text.encode("utf-8", errors="replace")).digest()
        if digest in seen:
            continue
        seen.add(digest)
        docs.append({"name": os.path.relpath(p, args.root), "text": text})
        total += len(text)
        if total >= args.chars:
            break
    with open(args.out, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps(d, ensure_ascii=False) + "\n")

    rng = random.Random(11)
    word = re.compile(r"[A-Za-z]{3,}")
    questions = []
    while len(questions) < args.n_questions - len(WRITTEN_QUESTIONS):
        d = docs[rng.randrange(len(docs))]["text"]
        # The first word may be cut by the random start; it is skipped.
        words = word.findall(d[rng.randrange(max(1, len(d) - 400)):][:400])[1:]
        n = rng.randint(3, 8)
        if len(words) >= n:
            questions.append(" ".join(words[:n]))
    questions += WRITTEN_QUESTIONS
    with open(args.questions, "w", encoding="utf-8") as f:
        json.dump(questions, f, indent=0)
    print(f"corpus: {len(docs)} files, {total:,} characters; {len(questions)} questions", file=sys.stderr)


if __name__ == "__main__":
    main()
