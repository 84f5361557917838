#!/usr/bin/env python3
"""Adding a corpus to the knowledge base through quillon-server: the whole corpus through the batch
endpoint, against the same files one request per file through /api/rag/ingest, each on a service of
its own with an empty data directory. Then, on the store the batch filled, the removal of one
document and the knowledge-base question after it.

  python3 bench/rag/ingest_bench.py --build-dir build [--root /usr/share/doc] [--json out.json]

The corpus is every text and PDF file the service reads (.txt .md .csv .log .pdf) under the root,
hidden folders and symbolic links left out. Reported per path: wall time, files per second, chunks
stored, and the service's peak resident memory (VmHWM of /proc/<pid>/status). The service runs the
tiny test model of the build, so that the question ends in a (one-token) reply.

Goals: the batch path at least 20x faster than one file per request, the whole corpus in under
60 s; removing one document from the full store and the next question each in under 3 s."""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

EXTENSIONS = (".txt", ".md", ".csv", ".log", ".pdf")
# Requests of the batch path stay well below the service's limit on one request (256 MiB).
BATCH_BYTES = 64 << 20


def corpus_files(root):
    out = []
    for dirpath, dirnames, files in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            if name.lower().endswith(EXTENSIONS) and os.path.isfile(path) and not os.path.islink(path):
                out.append(path)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def multipart(paths):
    boundary = uuid.uuid4().hex
    parts = []
    for p in paths:
        with open(p, "rb") as f:
            data = f.read()
        name = os.path.basename(p).replace('"', "_")
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
                     f"Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


class Service:
    """quillon-server on a free loopback port with a data directory of its own."""

    def __init__(self, build_dir, work):
        self.data = tempfile.mkdtemp(prefix="quillon-ingest-bench-", dir=work)
        models = os.path.join(self.data, "Quillon", "models")
        os.makedirs(models)
        shutil.copy(os.path.join(build_dir, "models", "tiny.gguf"), os.path.join(models, "llm.gguf"))
        self.port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=self.data, HOST="127.0.0.1", PORT=str(self.port),
                   N_CTX="2048", OPENAI_COMPAT_ENABLED="false")
        self.log = open(os.path.join(self.data, "server.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(build_dir, "src", "app", "quillon-server")], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if self.request("GET", "/api/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("quillon-server did not start")

    def request(self, method, path, body=None, content_type=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Content-Type": content_type} if content_type else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, json.loads(data) if data else None

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def stop(self, keep_log=None):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        if keep_log:
            shutil.copy(os.path.join(self.data, "server.log"), keep_log)
        shutil.rmtree(self.data, ignore_errors=True)


def groups(paths, limit):
    group, size = [], 0
    for p in paths:
        n = os.path.getsize(p) + 512
        if group and size + n > limit:
            yield group
            group, size = [], 0
        group.append(p)
        size += n
    if group:
        yield group


def run_batch(svc, paths):
    chunks = failed = 0
    t0 = time.perf_counter()
    for g in groups(paths, BATCH_BYTES):
        body, ctype = multipart(g)
        status, answer = svc.request("POST", "/api/rag/ingest/batch", body, ctype)
        if status != 200:
            raise RuntimeError(f"batch refused: {status} {answer}")
        for item in answer["results"]:
            if "error" in item:
                failed += 1
            else:
                chunks += item["chunks_added"]
    return time.perf_counter() - t0, chunks, failed


def run_single(svc, paths, progress_every):
    chunks = failed = 0
    t0 = time.perf_counter()
    for i, p in enumerate(paths, 1):
        body, ctype = multipart([p])
        status, answer = svc.request("POST", "/api/rag/ingest", body, ctype)
        if status == 200:
            chunks += answer["chunks_added"]
        else:
            failed += 1
        if progress_every and i % progress_every == 0:
            print(f"  one per request: {i}/{len(paths)} files, {time.perf_counter() - t0:.0f} s", file=sys.stderr, flush=True)
    return time.perf_counter() - t0, chunks, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--root", default="/usr/share/doc")
    ap.add_argument("--work", default=tempfile.gettempdir())
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--keep-log", help="copy the batch service's log here")
    ap.add_argument("--batch-only", action="store_true", help="skip the (slow) one-request-per-file path")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)

    paths = corpus_files(args.root)
    total_bytes = sum(os.path.getsize(p) for p in paths)
    pdfs = sum(p.lower().endswith(".pdf") for p in paths)
    print(f"corpus: {len(paths)} files ({pdfs} PDF), {total_bytes / 1e6:.1f} MB under {args.root}", file=sys.stderr)
    result = {"files": len(paths), "pdf_files": pdfs, "bytes": total_bytes}

    svc = Service(build, args.work)
    try:
        wall, chunks, failed = run_batch(svc, paths)
        result["batch"] = {"wall_s": wall, "files_per_s": len(paths) / wall, "chunks": chunks, "failed": failed,
                           "peak_rss_mib": svc.peak_mib()}
        print(f"batch: {wall:.2f} s, {len(paths) / wall:.1f} files/s, {chunks} chunks", file=sys.stderr, flush=True)

        status, listed = svc.request("GET", "/api/rag/documents")
        docs = listed["documents"]
        # The document with the most chunks: the largest removal.
        victim = max(docs, key=lambda d: d["chunks"])
        t0 = time.perf_counter()
        status, removed = svc.request("DELETE", "/api/rag/documents/" + urllib.parse.quote(victim["doc_name"], safe=""))
        remove_s = time.perf_counter() - t0
        if status != 200 or removed["chunks_removed"] != victim["chunks"]:
            raise RuntimeError(f"removal failed: {status} {removed}")
        body = json.dumps({"user_prompt": "how do I configure a proxy server", "max_tokens": 1, "top_k": 4})
        t0 = time.perf_counter()
        status, answer = svc.request("POST", "/api/rag/query", body, "application/json")
        query_s = time.perf_counter() - t0
        if status != 200 or not answer["rag_used"]:
            raise RuntimeError(f"question failed: {status} {answer}")
        result["removal"] = {"doc_name": victim["doc_name"], "chunks_removed": victim["chunks"],
                             "documents": len(docs), "remove_s": remove_s, "next_query_s": query_s}
        print(f"removal of {victim['doc_name']} ({victim['chunks']} chunks): {remove_s:.2f} s; next question {query_s:.2f} s",
              file=sys.stderr, flush=True)
    finally:
        svc.stop(args.keep_log)

    if args.batch_only:
        return
    svc = Service(build, args.work)
    try:
        wall, chunks, failed = run_single(svc, paths, 100)
        result["single"] = {"wall_s": wall, "files_per_s": len(paths) / wall, "chunks": chunks, "failed": failed,
                            "peak_rss_mib": svc.peak_mib()}
    finally:
        svc.stop()

    b, s, r = result["batch"], result["single"], result["removal"]
    result["speedup"] = s["wall_s"] / b["wall_s"]
    print()
    print(f"| path | wall time | files/s | chunks | failed | peak RSS of the service |")
    print(f"|---|---|---|---|---|---|")
    for label, x in (("batch endpoint", b), ("one request per file", s)):
        print(f"| {label} | {x['wall_s']:.2f} s | {x['files_per_s']:.1f} | {x['chunks']} | {x['failed']} | {x['peak_rss_mib']:.0f} MiB |")
    print()
    print(f"batch vs one per request: {result['speedup']:.1f}x (goal >= 20x); whole corpus {b['wall_s']:.1f} s (goal < 60 s)")
    print(f"removal of one document ({r['chunks_removed']} chunks of {b['chunks']}): {r['remove_s']:.2f} s; "
          f"next question: {r['next_query_s']:.2f} s (goal < 3 s each)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
