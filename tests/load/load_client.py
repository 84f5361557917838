#!/usr/bin/env python3
"""A bounded, mixed load on a running quillon-server: health and status checks on kept-alive
connections, whole and streamed generations (some clients leave mid-stream), OpenAI-style
completions, uploads into the knowledge base, text, image and PDF extractions (the last two through
the OCR engine), knowledge-base answers, and requests the service must refuse. Every answer is
checked; the run fails on any unexpected status, any 5xx, a stream that does not end properly,
generations served out of their arrival order, a knowledge base that does not hold exactly what was
added, or (given the server's process id) memory that does not come back near its level after the
warm-up.

    load_client.py <port> [seconds] [server pid]

Prints the requests per second and the slowest answers of each kind. Standard library only."""
import http.client
import json
import random
import sys
import threading
import time
import uuid
import zlib
from collections import Counter, defaultdict

PORT = int(sys.argv[1])
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
SERVER_PID = int(sys.argv[3]) if len(sys.argv) > 3 else None
started = time.monotonic()
deadline = started + SECONDS
lock = threading.Lock()
counts = Counter()
failures = []
ingested = {}  # doc_name -> chunks_added
latencies = defaultdict(list)  # kind -> seconds per answer
generations = []  # (request sent, answer complete, kind) of every generation that ran to its end
# One generation runs at a time, first come first served. A request sent this much later than
# another (time enough to be read and queued) must also finish later.
ORDER_MARGIN = 0.5
# "Finished" is when this client has read the whole answer. The service lets go of the model at the
# last token and the next generation starts at once, so a short one can reach its client before the
# tail of the one before it reaches another thread here: with dozens of client threads taking turns
# at Python's interpreter lock on a loaded two-core machine that has been seen to take 59 ms. A
# generation served ahead of its turn finishes at least one whole generation (the one it jumped)
# early, and a queue that is not first-come-first-served leaves some request waiting for seconds.
FINISH_SLACK = 0.25


def fail(what):
    with lock:
        failures.append(what)


def count(kind):
    with lock:
        counts[kind] += 1


def connect(timeout=120):
    return http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)


def request(conn, method, path, body=None, headers=None, kind=None):
    begun = time.monotonic()
    conn.request(method, path, body=body, headers=headers or {})
    sent = time.monotonic()
    response = conn.getresponse()
    answer = response.read()
    done = time.monotonic()
    with lock:
        latencies[kind or path].append(done - begun)
        if kind in ("generate", "chat completion") and response.status == 200:
            generations.append((sent, done, kind))
    return response.status, answer


def rss_kib():
    with open(f"/proc/{SERVER_PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def expect(kind, status, wanted, body):
    if status not in wanted:
        fail(f"{kind}: status {status}, wanted {sorted(wanted)}: {body[:200]!r}")
    elif status >= 500:
        fail(f"{kind}: {status}")
    else:
        count(kind)


def loop(kind, step):
    def run():
        rng = random.Random(hash(kind) ^ threading.get_ident())
        while time.monotonic() < deadline:
            try:
                step(rng)
            except Exception as e:  # a refused connection, a timeout, a broken reply
                fail(f"{kind}: {type(e).__name__}: {e}")
                time.sleep(0.2)
    return threading.Thread(target=run, name=kind, daemon=True)


def health_worker():
    conn = connect(10)

    def step(_):
        nonlocal conn
        try:
            status, body = request(conn, "GET", "/api/health", kind="health")
        except (http.client.HTTPException, ConnectionError):
            conn = connect(10)  # the service ends idle kept-alive connections after a while
            status, body = request(conn, "GET", "/api/health", kind="health")
        expect("health", status, {200}, body)
        if json.loads(body).get("status") != "ok":
            fail(f"health: {body!r}")
    return step


def status_check(_):
    status, body = request(connect(10), "GET", "/api/status", kind="status")
    expect("status", status, {200}, body)
    if status == 200 and not isinstance(json.loads(body).get("rag_stats", {}).get("total_chunks"), int):
        fail(f"status: {body!r}")


def generate(rng):
    body = json.dumps({"user_prompt": rng.choice(["Hi", "Tell me about owls", "Count"]), "max_tokens": rng.randint(1, 8),
                       "temperature": rng.choice([0, 0.7, 1e300])})
    status, answer = request(connect(), "POST", "/api/generate", body, {"Content-Type": "application/json"}, "generate")
    expect("generate", status, {200}, answer)
    if status == 200 and not isinstance(json.loads(answer).get("text"), str):
        fail(f"generate: {answer!r}")


def stream(rng):
    path, body = rng.choice([
        ("/api/generate", {"user_prompt": "Tell me a story", "max_tokens": 12, "stream": True}),
        ("/v1/chat/completions", {"messages": [{"role": "user", "content": "Tell me a story"}], "max_tokens": 12, "stream": True}),
    ])
    leave_early = rng.random() < 0.4
    conn = connect()
    begun = time.monotonic()
    conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    sent = time.monotonic()
    response = conn.getresponse()
    if response.status != 200:
        fail(f"stream {path}: status {response.status}")
        return
    if leave_early:
        response.readline()  # the first line of the first event, then away
        conn.sock.close()
        count("stream left early")
        return
    text = response.read().decode("ascii")  # events are ASCII by construction
    done = time.monotonic()
    with lock:
        latencies["stream"].append(done - begun)
        generations.append((sent, done, "stream"))
    if not text.endswith("data: [DONE]\n\n"):
        fail(f"stream {path}: no [DONE] at the end: {text[-80:]!r}")
        return
    for event in text.split("\n\n")[:-2]:
        if not event.startswith("data: {") or "\n" in event:
            fail(f"stream {path}: malformed event {event!r}")
        json.loads(event[6:])
    count("stream")


def completion(rng):
    body = json.dumps({"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello"}],
                       "max_tokens": rng.randint(1, 6)})
    status, answer = request(connect(), "POST", "/v1/chat/completions", body, {"Content-Type": "application/json"},
                             "chat completion")
    expect("chat completion", status, {200}, answer)


def multipart(name, content):
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def png(width=96, height=48):
    """A white greyscale image: the OCR engine runs and finds nothing."""
    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    rows = b"".join(b"\0" + b"\xff" * width for _ in range(height))
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 0, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def blank_pdf():
    """One page without a text layer: the page is drawn to an image beside the upload and read by OCR."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] >>"]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


PNG, PDF = png(), blank_pdf()


def ingest(rng):
    name = f"load-{uuid.uuid4().hex[:8]}.txt"
    words = " ".join(rng.choice(["owls", "tea", "river", "lamp", "badger", "heron"]) for _ in range(rng.randint(5, 300)))
    body, headers = multipart(name, words.encode())
    status, answer = request(connect(), "POST", "/api/rag/ingest", body, headers, "ingest")
    expect("ingest", status, {200}, answer)
    if status == 200:
        reply = json.loads(answer)
        with lock:
            ingested[reply["doc_name"]] = reply["chunks_added"]
    body, headers = multipart("notes.md", b"# heading\nsome text")
    status, answer = request(connect(), "POST", "/api/attachments/extract", body, headers, "extract text")
    expect("extract text", status, {200}, answer)


def ocr(rng):
    name, content = rng.choice([("blank.png", PNG), ("scan.pdf", PDF)])
    body, headers = multipart(name, content)
    status, answer = request(connect(), "POST", "/api/attachments/extract", body, headers, "extract " + name[-3:])
    expect("extract " + name[-3:], status, {200}, answer)
    if status == 200 and not isinstance(json.loads(answer).get("text"), str):
        fail(f"extract {name}: {answer!r}")


def rag_query(rng):
    body = json.dumps({"user_prompt": rng.choice(["owls and tea", "heron river", "nothing matches this"]), "max_tokens": 2,
                       "top_k": rng.randint(0, 6)})
    status, answer = request(connect(), "POST", "/api/rag/query", body, {"Content-Type": "application/json"}, "rag query")
    expect("rag query", status, {200}, answer)


def refused(rng):
    cases = [
        ("POST", "/api/generate", b"not json", {"Content-Type": "application/json"}, {422}),
        ("POST", "/api/generate", b'{"user_prompt": 5}', {"Content-Type": "application/json"}, {422}),
        ("POST", "/api/generate", b'{"user_prompt": "x", "h": ' + b"[" * 600 + b"]" * 600 + b"}", {}, {422}),
        ("POST", "/api/generate", b'{"user_prompt": "x", "temperature": 1e400}', {}, {422}),
        ("GET", "/api/generate", None, {}, {405}),
        ("GET", "/nowhere", None, {}, {404}),
        ("POST", "/api/rag/ingest", b"{}", {"Content-Type": "application/json"}, {422}),
    ]
    big, big_headers = multipart("big.txt", b"x" * (2 * 1024 * 1024))
    cases.append(("POST", "/api/attachments/extract", big, big_headers, {413}))
    method, path, body, headers, wanted = rng.choice(cases)
    try:
        status, answer = request(connect(), method, path, body, headers, "refused")
    except (ConnectionError, http.client.HTTPException):
        if 413 in wanted:  # refused while still sending: the connection may close first
            count("refused")
            return
        raise
    expect("refused", status, wanted, answer)


threads = [loop(f"health {i}", health_worker()) for i in range(6)]
threads += [loop("status", status_check)]
threads += [loop(f"generate {i}", generate) for i in range(2)]
threads += [loop(f"stream {i}", stream) for i in range(3)]
threads += [loop("completion", completion), loop("ingest", ingest), loop("rag query", rag_query), loop("ocr", ocr)]
threads += [loop(f"refused {i}", refused) for i in range(2)]
for t in threads:
    t.start()

# Memory after the warm-up (the model loaded, every kind of request served, the pools grown), and
# the highest level seen while the load runs.
rss_warm = rss_peak = 0
if SERVER_PID:
    time.sleep(min(10.0, SECONDS / 4))
    rss_warm = rss_peak = rss_kib()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        rss_peak = max(rss_peak, rss_kib())

for t in threads:
    t.join(SECONDS + 180)
    if t.is_alive():
        fail(f"{t.name}: still waiting {SECONDS + 180:.0f}s after the end")
elapsed = time.monotonic() - started

# What the knowledge base holds is exactly what the uploads added.
status, answer = request(connect(), "GET", "/api/status")
stats = json.loads(answer)["rag_stats"]
if stats != {"total_chunks": sum(ingested.values()), "total_docs": len(ingested)}:
    fail(f"knowledge base holds {stats}, the uploads added {len(ingested)} documents, {sum(ingested.values())} chunks")

# Arrival order: sorted by the moment each request was sent, no generation may finish (by more than
# FINISH_SLACK) before one sent at least ORDER_MARGIN earlier.
out_of_order = 0
order_floor = None  # the latest finish among generations sent at least ORDER_MARGIN before this one
pending = []  # (sent, done) of earlier generations not yet ORDER_MARGIN older than the current one
for sent, done, kind in sorted(generations):
    while pending and pending[0][0] <= sent - ORDER_MARGIN:
        earlier_done = pending.pop(0)[1]
        order_floor = earlier_done if order_floor is None else max(order_floor, earlier_done)
    if order_floor is not None and done < order_floor - FINISH_SLACK:
        out_of_order += 1
        if out_of_order <= 5:
            fail(f"{kind} sent at {sent - started:.3f}s finished at {done - started:.3f}s, "
                 f"before one sent at least {ORDER_MARGIN}s earlier (finished {order_floor - started:.3f}s)")
    pending.append((sent, done))
if out_of_order:
    fail(f"{out_of_order} of {len(generations)} generations finished out of their arrival order")

if SERVER_PID:
    time.sleep(2)  # the last streams' producers let go of the model
    rss_end = rss_kib()
    print(f"[load] server memory: {rss_warm / 1024:.1f} MiB after the warm-up, peak {rss_peak / 1024:.1f} MiB, "
          f"{rss_end / 1024:.1f} MiB at the end")
    if rss_end > rss_warm * 1.5 + 64 * 1024:
        fail(f"memory did not come back: {rss_end} KiB at the end, {rss_warm} KiB after the warm-up")

total = sum(counts.values())
print(f"[load] {'kind':20s} {'answers':>8s} {'per s':>8s} {'median':>9s} {'slowest':>9s}")
for kind in sorted(set(counts) | set(latencies)):
    times = sorted(latencies.get(kind, []))
    median = f"{times[len(times) // 2] * 1000:.1f}ms" if times else "-"
    slowest = f"{times[-1] * 1000:.1f}ms" if times else "-"
    n = counts.get(kind, len(times))
    print(f"[load] {kind:20s} {n:8d} {n / elapsed:8.1f} {median:>9s} {slowest:>9s}")
print(f"[load] {len(generations)} generations ran to their end, {out_of_order} out of arrival order")
for f in failures[:30]:
    print(f"[load] FAILED {f}")
print(f"[load] {total} checked answers in {elapsed:.0f}s ({total / elapsed:.0f}/s), {len(failures)} failures")
sys.exit(1 if failures else 0)
