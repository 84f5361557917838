#!/usr/bin/env python3
"""Client of bench/server/grammar_bench.sh (standard library only).

  grammar_client.py run --port PORT --label NAME --out RESULT.json [--port PORT2 --label NAME2 --out RESULT2.json]
      One run against each server on 127.0.0.1: a warm-up request, then a 256-token reply to the
      same question, streamed through POST /v1/chat/completions at temperature 0, once free and
      once held to a JSON schema (a list of at least 300 integers, so the reply always reaches its
      256 tokens). Records per reply the completion tokens (usage) and the tokens per second after
      the first piece. The servers take their turns alternately.

  grammar_client.py report --results DIR --header HEADER.md --out TABLE.md
      Medians over the runs in DIR (<label>-<run>.json), the Markdown table and the goal lines.
"""
import argparse
import glob
import http.client
import json
import os
import re
import statistics
import time

QUESTION = [
    {"role": "system", "content": "You answer with data only."},
    {"role": "user", "content": "List the daily visitor counts of the town library for last year."},
]
SCHEMA = {"type": "array", "items": {"type": "integer"}, "minItems": 300}
MAX_TOKENS = 256
# What the answer held to SCHEMA may be after MAX_TOKENS tokens: the beginning of a list of integers
# (a model with random weights can spend them all on one long number, or on its reasoning).
PREFIX_OF_COUNTS = re.compile(r"\s*(\[(\s*-?\d+\s*,)*\s*-?\d*\s*(\]\s*)?)?\Z")


def reply(port, constrained):
    body = {"model": "local", "messages": QUESTION, "max_tokens": MAX_TOKENS, "temperature": 0, "stream": True,
            "stream_options": {"include_usage": True}}
    if constrained:
        body["response_format"] = {"type": "json_schema", "json_schema": {"name": "counts", "schema": SCHEMA}}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
    response = conn.getresponse()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {response.read()[:300]!r}")
    first = None
    tokens = None
    text = ""
    for raw in response:
        line = raw.decode().strip()
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        event = json.loads(line[6:])
        if event.get("usage"):
            tokens = event["usage"]["completion_tokens"]
        for choice in event.get("choices", []):
            # A thinking model's reasoning counts as pieces of the reply (the Qwen 3 template's
            # replies, held or free, begin with it, and a model with random weights may spend all
            # its tokens there).
            delta = choice.get("delta") or {}
            piece = delta.get("content") or ""
            if (piece or delta.get("reasoning_content")) and first is None:
                first = time.perf_counter()
            text += piece
    end = time.perf_counter()
    conn.close()
    if constrained and not PREFIX_OF_COUNTS.match(text):
        raise RuntimeError(f"the reply is not the beginning of a list of integers: {text[:300]!r}")
    return {"tokens": tokens, "tokens_per_s": (tokens - 1) / (end - first) if first and tokens else None}


def run(args):
    for port in args.port:
        reply(port, False)  # warm-up: the model is loaded and its pages are in memory
    results = {label: {} for label in args.label}
    for mode, constrained in (("free", False), ("schema", True)):
        for port, label in zip(args.port, args.label):
            results[label][mode] = reply(port, constrained)
    for label, out in zip(args.label, args.out):
        with open(out, "w") as f:
            json.dump(results[label], f)


def report(args):
    medians = {}
    for path in sorted(glob.glob(os.path.join(args.results, "*.json"))):
        label = os.path.basename(path).rsplit("-", 1)[0]
        with open(path) as f:
            for mode, figures in json.load(f).items():
                medians.setdefault(label, {}).setdefault(mode, []).append(figures["tokens_per_s"])
    med = {label: {mode: statistics.median(v) for mode, v in modes.items()} for label, modes in medians.items()}
    with open(args.header) as f:
        lines = [f.read().rstrip(), "", "| server | free, tokens/s | JSON schema, tokens/s | grammar cost |",
                 "|---|---|---|---|"]
    for label, m in med.items():
        lines.append(f"| {label} | {m['free']:.1f} | {m['schema']:.1f} | {100 * (1 - m['schema'] / m['free']):.1f} % |")
    q, l = med.get("quillon"), med.get("llama-server")
    if q and l:
        free = q["free"] / l["free"]
        ratio = q["schema"] / l["schema"]
        cost = 1 - q["schema"] / q["free"]
        lines += ["", f"- Quillon / llama-server, free: {free:.3f} (goal >= 1.0): {'PASS' if free >= 1.0 else 'FAIL'}",
                  f"- Quillon / llama-server with the schema: {ratio:.3f} (goal >= 1.0): {'PASS' if ratio >= 1.0 else 'FAIL'}",
                  f"- Quillon's grammar cost: {100 * cost:.1f} % (goal <= 15 %): {'PASS' if cost <= 0.15 else 'FAIL'}"]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--port", type=int, action="append", required=True)
    r.add_argument("--label", action="append", required=True)
    r.add_argument("--out", action="append", required=True)
    p = sub.add_parser("report")
    p.add_argument("--results", required=True)
    p.add_argument("--header", required=True)
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    run(args) if args.command == "run" else report(args)


if __name__ == "__main__":
    main()
