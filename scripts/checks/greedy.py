#!/usr/bin/env python3
"""Greedy replies through the OpenAI-compatible stream, for the package and Windows checks.

  greedy.py stream <base url> <out file> <max tokens>
      One greedy reply (one chunk per token, the token counts at the end). Fails unless the bytes
      and the text are valid UTF-8; writes the pieces, the text and the generation speed (tokens
      after the first, per second between the first piece and the last) as JSON to <out file>.
  greedy.py compare <GPU reply> <CPU reply> <log prefix> <device label>
      Prints how many leading pieces the two replies share (rounding differs between devices, so
      the texts of a model with random weights may part after a few tokens), both texts and speeds.
"""
import http.client
import json
import sys
import time
import urllib.parse


def stream(url, out, max_tokens):
    u = urllib.parse.urlparse(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=300)
    body = {"model": "llm", "temperature": 0, "max_tokens": max_tokens, "stream": True,
            "stream_options": {"include_usage": True},
            "messages": [{"role": "user", "content": "Tell me a long story about the sea and the ships on it."}]}
    conn.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
    response = conn.getresponse()
    assert response.status == 200, (response.status, response.read())
    pieces, times, usage = [], [], None
    for raw in response:
        line = raw.decode("utf-8").rstrip("\r\n")  # strict: invalid UTF-8 fails here
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        event = json.loads(line[len("data: "):])
        assert "error" not in event, event
        if event.get("usage"):
            usage = event["usage"]
        for choice in event.get("choices", []):
            piece = choice.get("delta", {}).get("content")
            if piece:
                pieces.append(piece)
                times.append(time.monotonic())
    text = "".join(pieces)
    text.encode("utf-8")  # strict: a lone surrogate fails here
    assert usage and pieces, (usage, pieces)
    tokens = usage["completion_tokens"]
    speed = (tokens - 1) / (times[-1] - times[0]) if tokens > 1 and times[-1] > times[0] else None
    json.dump({"pieces": pieces, "text": text, "completion_tokens": tokens, "tokens_per_s": speed}, open(out, "w"))


def compare(gpu_file, cpu_file, prefix, device):
    vk, cpu = (json.load(open(p)) for p in (gpu_file, cpu_file))
    same = 0
    for a, b in zip(vk["pieces"], cpu["pieces"]):
        if a != b:
            break
        same += 1
    speed = lambda r: "%.1f" % r["tokens_per_s"] if r["tokens_per_s"] else "n/a"
    head = "\033[1;34m%s\033[0m" % prefix
    print("%s greedy reply: the first %d of %d/%d tokens agree between Vulkan and CPU" %
          (head, same, len(vk["pieces"]), len(cpu["pieces"])))
    print("%s   Vulkan: %r" % (head, vk["text"][:80]))
    print("%s   CPU:    %r" % (head, cpu["text"][:80]))
    print("%s generation speed: %s %s tokens/s, CPU %s tokens/s (%d and %d tokens)" %
          (head, device, speed(vk), speed(cpu), vk["completion_tokens"], cpu["completion_tokens"]))


if __name__ == "__main__":
    if sys.argv[1] == "stream":
        stream(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "compare":
        compare(*sys.argv[2:6])
    else:
        sys.exit("usage: greedy.py stream|compare ...")
