#!/usr/bin/env python3
"""A bounded, mixed load on a running quillon-server: health checks on kept-alive connections,
whole and streamed generations (some clients leave mid-stream), OpenAI-style completions, uploads
into the knowledge base, knowledge-base answers, and requests the service must refuse. Every answer
is checked; the run fails on any unexpected status, any 5xx, a stream that does not end properly, or
a knowledge base that does not hold exactly what was added.

    load_client.py <port> [seconds]

Standard library only."""
import http.client
import json
import random
import sys
import threading
import time
import uuid
from collections import Counter

PORT = int(sys.argv[1])
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
deadline = time.monotonic() + SECONDS
lock = threading.Lock()
counts = Counter()
failures = []
ingested = {}  # doc_name -> chunks_added


def fail(what):
    with lock:
        failures.append(what)


def count(kind):
    with lock:
        counts[kind] += 1


def connect(timeout=120):
    return http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    return response.status, response.read()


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
            status, body = request(conn, "GET", "/api/health")
        except (http.client.HTTPException, ConnectionError):
            conn = connect(10)  # the service ends idle kept-alive connections after a while
            status, body = request(conn, "GET", "/api/health")
        expect("health", status, {200}, body)
        if json.loads(body).get("status") != "ok":
            fail(f"health: {body!r}")
    return step


def generate(rng):
    body = json.dumps({"user_prompt": rng.choice(["Hi", "Tell me about owls", "Count"]), "max_tokens": rng.randint(1, 8),
                       "temperature": rng.choice([0, 0.7, 1e300])})
    status, answer = request(connect(), "POST", "/api/generate", body, {"Content-Type": "application/json"})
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
    conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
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
    status, answer = request(connect(), "POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    expect("chat completion", status, {200}, answer)


def multipart(name, content):
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: text/plain\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def ingest(rng):
    name = f"load-{uuid.uuid4().hex[:8]}.txt"
    words = " ".join(rng.choice(["owls", "tea", "river", "lamp", "badger", "heron"]) for _ in range(rng.randint(5, 300)))
    body, headers = multipart(name, words.encode())
    status, answer = request(connect(), "POST", "/api/rag/ingest", body, headers)
    expect("ingest", status, {200}, answer)
    if status == 200:
        reply = json.loads(answer)
        with lock:
            ingested[reply["doc_name"]] = reply["chunks_added"]
    body, headers = multipart("notes.md", b"# heading\nsome text")
    status, answer = request(connect(), "POST", "/api/attachments/extract", body, headers)
    expect("extract", status, {200}, answer)


def rag_query(rng):
    body = json.dumps({"user_prompt": rng.choice(["owls and tea", "heron river", "nothing matches this"]), "max_tokens": 2,
                       "top_k": rng.randint(0, 6)})
    status, answer = request(connect(), "POST", "/api/rag/query", body, {"Content-Type": "application/json"})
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
        status, answer = request(connect(), method, path, body, headers)
    except (ConnectionError, http.client.HTTPException):
        if 413 in wanted:  # refused while still sending: the connection may close first
            count("refused")
            return
        raise
    expect("refused", status, wanted, answer)


threads = [loop(f"health {i}", health_worker()) for i in range(6)]
threads += [loop(f"generate {i}", generate) for i in range(2)]
threads += [loop(f"stream {i}", stream) for i in range(3)]
threads += [loop("completion", completion), loop("ingest", ingest), loop("rag query", rag_query)]
threads += [loop(f"refused {i}", refused) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join(SECONDS + 180)
    if t.is_alive():
        fail(f"{t.name}: still waiting {SECONDS + 180:.0f}s after the end")

# What the knowledge base holds is exactly what the uploads added.
status, answer = request(connect(), "GET", "/api/status")
stats = json.loads(answer)["rag_stats"]
if stats != {"total_chunks": sum(ingested.values()), "total_docs": len(ingested)}:
    fail(f"knowledge base holds {stats}, the uploads added {len(ingested)} documents, {sum(ingested.values())} chunks")

for kind, n in sorted(counts.items()):
    print(f"[load] {kind:20s} {n:7d}")
for f in failures[:30]:
    print(f"[load] FAILED {f}")
print(f"[load] {sum(counts.values())} checked answers in {SECONDS:.0f}s, {len(failures)} failures")
sys.exit(1 if failures else 0)
