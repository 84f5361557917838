#!/usr/bin/env python3
"""Client of bench/server/prompt_reuse_bench.sh (standard library only).

  prompt_reuse_client.py run --port PORT --out RESULT.json [--port PORT2 --out RESULT2.json]
      One run against a server on 127.0.0.1:PORT: a warm-up request, then the fixed 20-turn
      conversation replayed turn by turn through POST /v1/chat/completions (streamed). Request n
      holds the system message, the first n-1 user/assistant pairs and user message n. Records
      per turn the milliseconds from sending the request to the first event carrying a non-empty
      choices[0].delta.content, the whole request's milliseconds, and the prompt token counts the
      server reports (usage, and llama-server's timings). With two servers the turns alternate
      between them (turn n to both before turn n+1, who goes first alternating, a pause of
      PAUSE_BETWEEN_SERVERS_S before each request), one result file each.

  prompt_reuse_client.py report --results DIR --header HEADER.md --out TABLE.md
      Medians per turn over the runs in DIR (quillon-*.json, quillon-noreuse-*.json,
      llama-server-*.json), the Markdown table and the two goal lines; prints and writes it.

  prompt_reuse_client.py fit --port PORT --log SERVER.log --out RESULT.json
      One run against a Quillon whose context the conversation outgrows: the 20 turns as above,
      each with what the server's log says it cost (prompt tokens, kept, read, history messages
      left out); then a 60-message and a 1,000-message history that both overflow, each request
      sent REPEATS times (nothing new to read after the first).

  prompt_reuse_client.py fit-report --results DIR --header HEADER.md --n-ctx N --out TABLE.md
      Medians per turn over the runs in DIR (fit-*.json), the table with the fitting turns marked
      and the three goal lines.
"""
import argparse
import glob
import http.client
import json
import os
import re
import statistics
import sys
import time

SYSTEM = (
    "You are a careful, friendly assistant helping one person plan a community vegetable garden. "
    "Answer plainly, in a few sentences, and say so when you are not sure."
)

# The conversation: (user message, assistant reply) per turn. The replies stand in for what the
# assistant said earlier, so every server sees exactly the same prompts whatever it generates.
TURNS = [
    ("Hello! Our street wants to turn the empty lot behind the library into a shared vegetable "
     "garden. Where should we start?",
     "A good start is to find out who owns the lot and whether the owner will agree to a garden, "
     "ideally in writing with a clear term such as three or five years. At the same time, gather the "
     "neighbours who are interested and agree on a small group that takes decisions. Once you have "
     "permission, test the soil, look at where the sun falls during the day, and check whether there "
     "is a water supply close by. Those three things decide most of what comes after."),
    ("The council owns it. They said yes in principle but want a plan with a budget.",
     "That is encouraging. The council will most likely want to see what you intend to build, who is "
     "responsible, how you will keep the site safe and tidy, and where the money comes from. A plan "
     "of two or three pages is usually enough: a sketch of the layout, a list of materials with "
     "prices, a short description of how members join and share the work, and a note about "
     "insurance. Keep the first year modest; a small garden that works convinces people more than a "
     "grand design that stalls half way."),
    ("How big should the beds be? The lot is roughly 30 by 20 metres and fairly flat, with a brick "
     "wall along the north side and an old chain-link fence on the other three sides.",
     "Raised beds of about 1.2 metres wide let anyone reach the middle from either side without "
     "stepping on the soil; the length can follow the space, often 2.4 or 3 metres because timber "
     "comes in those lengths. Leave paths of at least 60 centimetres, and make one main path about "
     "1.2 metres wide so a wheelbarrow or a wheelchair can pass. On a lot of 30 by 20 metres you could "
     "fit twenty to thirty beds and still keep room for a compost corner, a shed and a place to sit. "
     "The brick wall on the north side will hold warmth, which suits tomatoes and beans planted along it."),
    ("Wood or something else for the beds?",
     "Untreated larch or Douglas fir lasts six to ten years and is pleasant to work with. Pressure "
     "treated timber lasts longer, and modern treatments are considered safe for food growing, but "
     "some members may prefer to avoid it, so it is worth asking. Recycled plastic boards last for "
     "decades but cost more. Scaffold boards are cheap and sturdy if you can find them second hand. "
     "Whatever you choose, bolt the corners to posts rather than only screwing through the ends, and "
     "line the sides with cardboard rather than plastic sheet so the soil can drain."),
    ("We tested the soil with a kit from the garden centre. The pH is 6.8, and the kit says low "
     "nitrogen and medium phosphorus and potassium. There was also a lot of rubble a spade's depth "
     "down. Is that a problem?",
     "A pH of 6.8 is close to ideal for most vegetables, and low nitrogen is easy to fix with compost "
     "and well rotted manure. The rubble is the bigger issue for digging, but raised beds largely "
     "solve it: you build up above the rubble instead of trying to remove it. On a former building "
     "site it is also sensible to have a laboratory check for lead and other heavy metals, because "
     "home kits do not test for them. If the results are high, fill the raised beds with imported "
     "soil and put a permeable membrane underneath, which keeps roots out of the ground below."),
    ("Where would we even send soil for a lab test?",
     "Many universities with an agriculture or environmental science department offer soil testing "
     "for the public, and there are commercial laboratories that accept samples by post. Ask the "
     "council as well: their environmental health team may already hold records about the lot, and "
     "sometimes they pay for the test when the land is theirs. Take several samples from different "
     "spots at the same depth, mix them in a clean bucket and send a portion of the mix, labelled "
     "with the date and place."),
    ("Water. There is a tap on the back wall of the library, but the librarian is nervous about "
     "the bill.",
     "Offer to fit a sub-meter on that tap so the library can see exactly what the garden uses and "
     "you can pay for it; sub-meters are inexpensive and a plumber can fit one in an hour. Beyond "
     "that, collect rain: the library roof and any shed roof can feed water butts or an "
     "intermediate bulk container of a thousand litres. Mulching the beds with straw or leaf mould "
     "cuts the water needed by a third or more, and watering early in the morning at the base of "
     "the plants wastes far less than sprinkling in the afternoon."),
    ("Good idea about the meter. What should we grow in the first year?",
     "Choose crops that are easy, productive and that people actually want to eat. Potatoes are "
     "good for breaking in a new plot, though in raised beds you might prefer salad leaves, radishes, "
     "courgettes, runner beans, chard, kale, onions from sets and a few tomatoes along the warm wall. "
     "Herbs such as parsley, chives and mint, the last one in a pot because it spreads, are popular "
     "with everyone. Add some flowers like calendula and nasturtiums; they bring pollinators and "
     "make the garden look cared for early in the season, which matters for morale."),
    ("Some of our members are older and a few use wheelchairs. How do we make it work for them?",
     "Build a few beds higher, around 75 centimetres, so they can be worked sitting down, and make "
     "those narrower, about 60 to 80 centimetres, so the far edge is in reach. Keep the main paths "
     "firm and level, for example with compacted gravel or paving rather than bark chips, and make "
     "sure the gate opens wide and has a handle at a sensible height. Put a bench in the shade, a "
     "tap or water butt near the accessible beds, and tools with long handles in the shed. Ask the "
     "members themselves; they will know details that a plan drawn by others misses."),
    ("Okay. Now the budget. Rough numbers please.",
     "As a rough guide for a first year: timber and fixings for twenty beds might cost between two "
     "and four thousand, depending on the material. Soil and compost to fill them is often the "
     "largest single item, perhaps fifteen hundred to three thousand, less if you can get council "
     "green waste compost. A shed, water butts and a sub-meter add around a thousand, tools and "
     "seeds another five hundred, and insurance a few hundred a year. So a total of about five to "
     "nine thousand is realistic; prices vary a lot by region, so get two quotes for the big items."),
    ("That is more than we thought. Where could the money come from? We are just neighbours, not a "
     "registered charity or anything like that, although one of us did run the school parents' "
     "association for years and knows about applications.",
     "There are several routes that work for informal groups. Many local authorities have small "
     "community grants, and supermarkets and building societies run schemes that award a few hundred "
     "to a few thousand to local projects chosen by customers. A modest membership fee per bed per "
     "year, with a reduced rate for those who need it, gives you a steady income and a sense of "
     "commitment. Ask timber merchants and garden centres for donations in kind, and hold a plant "
     "sale or a tea afternoon. For larger grants you will usually need a written constitution and a "
     "bank account in the group's name, which is simple to set up."),
    ("What goes into a constitution for something like this?",
     "Keep it short. It should state the group's name and purpose, who can become a member and how, "
     "how the committee is chosen and how often, how decisions are made and recorded, how money is "
     "handled with at least two people signing, how the constitution itself can be changed, and what "
     "happens to any money or equipment if the group closes. Many community organisations publish "
     "model constitutions that you can adapt, and your friend from the parents' association has "
     "probably seen one already."),
    ("How do we decide who gets which bed? We already have more names than beds.",
     "A common approach is to keep some beds shared, tended by everyone with the harvest split, and "
     "allot the rest to individuals or households for a season. Draw lots for the first allocation so "
     "nobody can say it was unfair, keep a waiting list in order of sign-up, and ask each holder to "
     "renew every year. Set a simple rule for beds that are neglected, for example a friendly "
     "reminder after four weeks and reallocation after eight. Shared beds also give people on the "
     "waiting list a way to take part straight away."),
    ("Pests. Someone mentioned rats because of the compost.",
     "Rats are drawn to food waste, warmth and shelter, so the compost system matters. Do not add "
     "cooked food, meat, dairy or bread; stick to raw vegetable scraps, garden waste, cardboard and "
     "leaves. Use closed bins with a fine wire mesh underneath, turn them regularly because rats "
     "dislike disturbance, and keep the area around them clear. Slugs and snails will be the more "
     "constant nuisance in the beds; beer traps, copper tape and evening hand picking work, and "
     "encouraging frogs and birds helps over time."),
    ("Should we use any sprays at all?",
     "Many community gardens agree to grow without synthetic pesticides, which avoids arguments "
     "between members and keeps the site safe for children and pets. Physical barriers such as "
     "fleece and fine netting stop most insect pests on brassicas and carrots, and companion "
     "planting and a mix of flowers support the predators that eat aphids. If you do allow some "
     "products, write down which ones and who may apply them, so nobody sprays a neighbour's bed "
     "without asking."),
    ("We would like a small space where the primary school next door can bring classes. What would "
     "make sense for children aged six to ten?",
     "Give them two or three beds of their own near the gate, low enough for small children to reach, "
     "and choose crops that grow quickly and are fun: radishes, sunflowers, peas, strawberries, "
     "pumpkins and potatoes, which feel like treasure hunting when they are dug up. A small area for "
     "a bug hotel, a log pile and a shallow bowl of water lets them watch wildlife. Agree with the "
     "school who supervises, when the garden is reserved for them and who waters during the holidays, "
     "and keep tools child sized and counted in and out."),
    ("Insurance came up again at the meeting. What kind do we need?",
     "The usual minimum is public liability insurance, which covers you if a visitor is injured or "
     "property is damaged because of the garden's activities; the council will probably require it "
     "in the agreement. Some policies add cover for equipment and the shed, and for volunteers "
     "injured while working. Community gardening networks and allotment associations often offer "
     "group policies to members at a low price, which is usually the simplest route for a new group. "
     "Check what the school's own insurance covers when classes visit."),
    ("Last thing on the practical side: tools. Buy, borrow, or ask people to bring their own?",
     "A mix works well. Keep a shared set of the basics in a locked shed: spades, forks, rakes, hoes, "
     "trowels, watering cans, a wheelbarrow and gloves in several sizes. Many of these can be asked "
     "for as donations, since people often have spare tools in their own sheds. Mark shared tools "
     "with paint so they are recognisable, keep a simple sign-out sheet, and agree that members bring "
     "their own small personal tools like secateurs. Set aside a little money each year for "
     "replacements, because something always breaks or goes missing."),
    ("Thank you, this is really helpful. Can you summarise the first three months for us, as a "
     "simple list of steps we can hand out at the next meeting?",
     "Month one: sign the agreement with the council, set up the constitution and bank account, "
     "arrange insurance and send the soil for testing. Month two: apply for small grants, collect "
     "donations of tools and timber, agree the layout, fit the sub-meter and set up water butts. "
     "Month three: build the beds and paths, fill the beds with soil and compost, put up the shed, "
     "allocate beds by drawing lots and hold an opening day with the school. Throughout, keep "
     "neighbours informed with a notice on the gate and a short newsletter."),
    ("One more question. How do we keep people involved after the first enthusiasm fades, say in "
     "the second and third year when the novelty has worn off and the weeding is a chore?",
     "Regular, predictable shared work days help most, for example one Saturday morning a month "
     "with tea and cake, because people come for each other as much as for the vegetables. Give "
     "members small roles they can own, like looking after the compost or the seed store, and "
     "celebrate the harvest with a shared meal in late summer. Keep the rules light and the "
     "communication friendly, welcome newcomers from the waiting list promptly, and each winter "
     "ask everyone what should change. Gardens that last are usually the ones where people feel "
     "listened to."),
]

WARM_UP = [{"role": "user", "content": "Hi there, is everything working today?"}]
MAX_TOKENS = 32


def request_body(messages):
    return json.dumps({
        "model": "local",
        "messages": messages,
        "stream": True,
        "max_tokens": MAX_TOKENS,
        "temperature": 0,
        # Asks OpenAI-style servers for a closing usage event; servers that do not know it ignore it.
        "stream_options": {"include_usage": True},
    }).encode()


def conversation(turn):
    """The messages of request `turn` (1-based)."""
    messages = [{"role": "system", "content": SYSTEM}]
    for user, assistant in TURNS[:turn - 1]:
        messages.append({"role": "user", "content": user})
        messages.append({"role": "assistant", "content": assistant})
    messages.append({"role": "user", "content": TURNS[turn - 1][0]})
    return messages


def stream_once(port, messages, timeout=600):
    """Sends one streamed request; returns the timings and what the stream reported."""
    body = request_body(messages)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.connect()  # the loopback connection is set up before the clock starts
    started = time.perf_counter()
    conn.request("POST", "/v1/chat/completions", body=body,
                 headers={"Content-Type": "application/json", "Accept": "text/event-stream"})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(f"HTTP {resp.status}: {resp.read()[:500]!r}")
    first_ms = None
    pieces = []
    prompt_tokens = None
    llama_timings = None
    done = False
    while True:
        line = resp.readline()
        if not line:
            break
        line = line.strip()
        if not line.startswith(b"data:"):
            continue
        data = line[5:].strip()
        if data == b"[DONE]":
            done = True
            continue
        event = json.loads(data)
        choices = event.get("choices") or []
        content = (choices[0].get("delta") or {}).get("content") if choices else None
        if isinstance(content, str) and content:
            if first_ms is None:
                first_ms = (time.perf_counter() - started) * 1000
            pieces.append(content)
        usage = event.get("usage")
        if isinstance(usage, dict) and usage.get("prompt_tokens"):
            prompt_tokens = usage["prompt_tokens"]
        if isinstance(event.get("timings"), dict):
            llama_timings = event["timings"]
    total_ms = (time.perf_counter() - started) * 1000
    conn.close()
    return {
        "first_piece_ms": first_ms,
        "total_ms": total_ms,
        "pieces": len(pieces),
        "text": "".join(pieces),
        "done": done,
        "prompt_tokens": prompt_tokens,
        # llama-server only: tokens read for this request and tokens taken from its cache.
        "prompt_n": llama_timings.get("prompt_n") if llama_timings else None,
        "cache_n": llama_timings.get("cache_n") if llama_timings else None,
    }


# Between two requests to different servers: long enough for the compute threads of the one that
# answered (llama-server's keep polling for work for a moment after a reply) to be asleep again.
PAUSE_BETWEEN_SERVERS_S = 1.0


def cmd_run(args):
    if len(args.port) != len(args.out):
        sys.exit("run: give as many --out files as --port numbers")
    servers = list(zip(args.port, args.out))
    warm = {port: stream_once(port, WARM_UP) for port, _ in servers}
    turns = {port: [] for port, _ in servers}
    for n in range(1, len(TURNS) + 1):
        # With two servers, turn by turn, each goes first every other turn (--swap: the other one
        # at turn 1): a slower or faster minute of the machine falls on both alike.
        order = servers if (n + args.swap) % 2 else servers[::-1]
        for port, _ in order:
            if len(servers) > 1:
                time.sleep(PAUSE_BETWEEN_SERVERS_S)
            r = stream_once(port, conversation(n))
            r["turn"] = n
            turns[port].append(r)
            first = f"{r['first_piece_ms']:.0f} ms" if r["first_piece_ms"] is not None else "no piece"
            print(f"  port {port} turn {n:2d}: first piece {first}, whole {r['total_ms']:.0f} ms"
                  + (f", prompt {r['prompt_tokens']} tokens" if r["prompt_tokens"] else "")
                  + (f", read {r['prompt_n']} / cached {r['cache_n']}" if r["prompt_n"] is not None else ""),
                  flush=True)
    for port, out in servers:
        with open(out, "w") as f:
            json.dump({"warm_up": warm[port], "turns": turns[port]}, f, indent=1)


SERVERS = [("quillon", "Quillon"), ("quillon-noreuse", "Quillon without reuse"), ("llama-server", "llama-server")]


def load_runs(results, key):
    runs = []
    for path in sorted(glob.glob(os.path.join(results, f"{key}-[0-9]*.json"))):
        with open(path) as f:
            runs.append(json.load(f)["turns"])
    return runs


def median_of(runs, turn, field):
    values = [run[turn - 1][field] for run in runs if run[turn - 1][field] is not None]
    return statistics.median(values) if values else None


def fmt_ms(v):
    return "" if v is None else f"{v:.0f}"


def cmd_report(args):
    runs = {key: load_runs(args.results, key) for key, _ in SERVERS}
    with open(args.header) as f:
        lines = [f.read().rstrip("\n"), ""]
    lines.append("| turn | prompt tokens (Quillon / llama-server) | Quillon ms | Quillon without reuse ms "
                 "| llama-server ms | Quillon / llama-server | speed-up over without reuse |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|")
    ratios = {}
    speedups = {}
    missing = []
    for n in range(1, len(TURNS) + 1):
        q, qn, ls = (median_of(runs[key], n, "first_piece_ms") for key, _ in SERVERS)
        for (key, label), v in zip(SERVERS, (q, qn, ls)):
            if runs[key] and v is None:
                missing.append(f"{label} turn {n}")
        tq = median_of(runs["quillon"], n, "prompt_tokens")
        tl = median_of(runs["llama-server"], n, "prompt_tokens")
        tokens = f"{'' if tq is None else int(tq)} / {'' if tl is None else int(tl)}"
        ratios[n] = q / ls if q is not None and ls else None
        speedups[n] = qn / q if q and qn is not None else None
        lines.append(f"| {n} | {tokens} | {fmt_ms(q)} | {fmt_ms(qn)} | {fmt_ms(ls)} | "
                     f"{'' if ratios[n] is None else f'{ratios[n]:.2f}'} | "
                     f"{'' if speedups[n] is None else f'{speedups[n]:.1f}x'} |")
    lines.append("")
    last = len(TURNS)
    s = speedups[last]
    lines.append(f"- Goal: at turn {last} Quillon reaches the first piece at least 5x sooner than without reuse: "
                 f"{'n/a' if s is None else f'{s:.1f}x'} -> {'PASS' if s is not None and s >= 5 else 'FAIL'}")
    over = [n for n in ratios if ratios[n] is None or ratios[n] > 1.0]
    worst = max((r for r in ratios.values() if r is not None), default=None)
    lines.append(f"- Goal: Quillon / llama-server <= 1.0 at every turn: "
                 f"{'highest ' + f'{worst:.2f}' if worst is not None else 'n/a'}"
                 f"{', above 1.0 at turns ' + ', '.join(map(str, over)) if over else ''}"
                 f" -> {'PASS' if not over else 'FAIL'}")
    # The servers read the same prompts with the same model, so greedy replies should agree; a
    # reply that differs points at a prompt that was built differently.
    texts = {}
    for key, _ in SERVERS:
        for run in runs[key]:
            for t in run:
                texts.setdefault(t["turn"], set()).add(t["text"])
    differ = [n for n in sorted(texts) if len(texts[n]) > 1]
    lines.append("- Same reply text from every server and run at every turn: "
                 + ("yes" if not differ else "no, it differs at turns " + ", ".join(map(str, differ))))
    if missing:
        lines.append(f"- No content piece arrived (left out of the medians): {', '.join(missing)}")
    cached = [(n, median_of(runs["llama-server"], n, "prompt_n"), median_of(runs["llama-server"], n, "cache_n"))
              for n in (1, 2, last)]
    if all(c[1] is not None for c in cached):
        lines.append("- llama-server read / took from its cache (tokens, median): "
                     + "; ".join(f"turn {n}: {int(p)} / {int(c or 0)}" for n, p, c in cached))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(args.out, "w") as f:
        f.write(text)


# What a generation cost, as the service logs it, and how much history it left out.
COST_LINE = re.compile(r"Prompt ([\d,]+) tokens \(([\d,]+) kept, ([\d,]+) read\)")
LEFT_OUT_LINE = re.compile(r"Left out the ([\d,]+) oldest of ([\d,]+) history messages")
REPEATS = 5


def count(text):
    return int(text.replace(",", ""))


class LogReader:
    """The lines a server log gained since the last look."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path)

    def new_lines(self):
        # The cost line is written as the generation ends, just after the last event went out.
        time.sleep(0.05)
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        return data.decode("utf-8", "replace").splitlines()


def cost_of(lines):
    cost = {"prompt": None, "kept": None, "read": None, "left_out": 0}
    for line in lines:
        if m := COST_LINE.search(line):
            cost["prompt"], cost["kept"], cost["read"] = (count(g) for g in m.groups())
        if m := LEFT_OUT_LINE.search(line):
            cost["left_out"] = count(m.group(1))
    return cost


def long_history(messages):
    """A system message, `messages` history messages (the conversation's pairs over and over) and a question."""
    history = []
    while len(history) < messages:
        user, assistant = TURNS[(len(history) // 2) % len(TURNS)]
        history += [{"role": "user", "content": user}, {"role": "assistant", "content": assistant}]
    return ([{"role": "system", "content": SYSTEM}] + history[:messages]
            + [{"role": "user", "content": "So, what do we do first?"}])


def cmd_fit(args):
    log = LogReader(args.log)
    stream_once(args.port, WARM_UP)
    log.new_lines()
    turns = []
    for n in range(1, len(TURNS) + 1):
        r = stream_once(args.port, conversation(n))
        r.update(turn=n, **cost_of(log.new_lines()))
        turns.append(r)
        print(f"  turn {n:2d}: first piece {r['first_piece_ms']:.0f} ms, prompt {r['prompt']} tokens "
              f"({r['kept']} kept, {r['read']} read), {r['left_out']} history messages left out", flush=True)
    histories = {}
    for messages in (60, 1000):
        times = []
        for _ in range(REPEATS):
            r = stream_once(args.port, long_history(messages))
            r.update(cost_of(log.new_lines()))
            times.append(r)
        histories[str(messages)] = times
        print(f"  {messages} history messages: first piece "
              + ", ".join(f"{t['first_piece_ms']:.0f}" for t in times) + " ms, left out "
              + ", ".join(str(t["left_out"]) for t in times), flush=True)
    with open(args.out, "w") as f:
        json.dump({"turns": turns, "histories": histories}, f, indent=1)


def cmd_fit_report(args):
    runs = []
    for path in sorted(glob.glob(os.path.join(args.results, "fit-[0-9]*.json"))):
        with open(path) as f:
            runs.append(json.load(f))
    half_window = args.n_ctx / 2
    with open(args.header) as f:
        lines = [f.read().rstrip("\n"), ""]
    lines.append("| turn | prompt tokens | kept | read | history messages left out | first piece ms |")
    lines.append("|---:|---:|---:|---:|---:|---:|")
    first_piece = {}
    fitting_from = None
    reads_over_half = []
    for n in range(1, len(TURNS) + 1):
        rows = [run["turns"][n - 1] for run in runs]
        first_piece[n] = statistics.median(r["first_piece_ms"] for r in rows)
        left_out = max(r["left_out"] for r in rows)
        if left_out and fitting_from is None:
            fitting_from = n
        read = statistics.median(r["read"] for r in rows)
        if fitting_from is not None:
            reads_over_half.append(read > half_window)
        cut = " (cut)" if any(r["left_out"] and (n == 1 or r["left_out"] != prev["left_out"])
                              for r, prev in zip(rows, [run["turns"][n - 2] for run in runs])) else ""
        lines.append(f"| {n} | {int(statistics.median(r['prompt'] for r in rows))} | "
                     f"{int(statistics.median(r['kept'] for r in rows))} | {int(read)} | {left_out}{cut} | "
                     f"{first_piece[n]:.0f} |")
    lines.append("")
    early = statistics.median(first_piece[n] for n in range(3, 8))
    if fitting_from is None:
        lines.append("- The conversation never outgrew the context: no fitting turns to compare.")
    else:
        late = statistics.median(first_piece[n] for n in range(fitting_from, len(TURNS) + 1))
        ratio = late / early
        lines.append(f"- Fitting began at turn {fitting_from}. Goal: median first piece from then on <= 1.5x the "
                     f"median of turns 3-7: {late:.0f} / {early:.0f} ms = {ratio:.2f}x -> "
                     f"{'PASS' if ratio <= 1.5 else 'FAIL'}")
        share = sum(reads_over_half) / len(reads_over_half)
        lines.append(f"- Goal: at most 1 in 4 of those turns read more than half the window ({half_window:.0f} "
                     f"tokens): {sum(reads_over_half)} of {len(reads_over_half)} -> {'PASS' if share <= 0.25 else 'FAIL'}")
    # The repeated requests after the first read nothing new.
    medians = {}
    for messages in ("60", "1000"):
        medians[messages] = statistics.median(t["first_piece_ms"] for run in runs for t in run["histories"][messages][1:])
    extra = medians["1000"] - medians["60"]
    left = {m: sorted({t["left_out"] for run in runs for t in run["histories"][m]}) for m in medians}
    lines.append(f"- Goal: a 1,000-message history costs at most 50 ms more than a 60-message one (both overflow; "
                 f"left out {left['60']} and {left['1000']} messages; the same request repeated, median of the "
                 f"repeats): {medians['1000']:.0f} - {medians['60']:.0f} = {extra:.0f} ms -> "
                 f"{'PASS' if extra <= 50 and all(left[m] != [0] for m in left) else 'FAIL'}")
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(args.out, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--port", type=int, required=True, action="append", help="once per server")
    run.add_argument("--out", required=True, action="append", help="once per server, in the order of --port")
    run.add_argument("--swap", type=int, choices=(0, 1), default=0, help="1: the second server goes first at turn 1")
    report = sub.add_parser("report")
    report.add_argument("--results", required=True)
    report.add_argument("--header", required=True)
    report.add_argument("--out", required=True)
    fit = sub.add_parser("fit")
    fit.add_argument("--port", type=int, required=True)
    fit.add_argument("--log", required=True, help="the server's log, read for what each generation cost")
    fit.add_argument("--out", required=True)
    fit_report = sub.add_parser("fit-report")
    fit_report.add_argument("--results", required=True)
    fit_report.add_argument("--header", required=True)
    fit_report.add_argument("--n-ctx", type=int, required=True)
    fit_report.add_argument("--out", required=True)
    args = parser.parse_args()
    {"run": cmd_run, "report": cmd_report, "fit": cmd_fit, "fit-report": cmd_fit_report}[args.command](args)


if __name__ == "__main__":
    main()
