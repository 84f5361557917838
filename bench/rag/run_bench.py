#!/usr/bin/env python3
"""Runs the knowledge-base benchmark: both sides in one run, at each store size, and prints one
table. The reference side needs Debian's python3-sklearn (installed by scripts/setup.sh for this
benchmark only); run this script with the system interpreter, /usr/bin/python3.

  /usr/bin/python3 bench/rag/run_bench.py --build-dir build [--sizes 20000 100000] [--work DIR]

Goals: refit at least 20x faster than the reference, queries at least 100x faster, peak memory of
the refit at most a third of it, and the same best 4 hits for at least 95% of the questions."""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True)


def hit_key(h):
    return (h["doc"], h["text"])


def agreement(ours, theirs):
    """Share of questions whose best-4 lists are identical (order included), and the mean share of
    the reference's hits that our list also holds."""
    same = overlap = 0
    for a, b in zip(ours, theirs):
        ka, kb = [hit_key(h) for h in a], [hit_key(h) for h in b]
        same += ka == kb
        overlap += 1.0 if not kb and not ka else len(set(ka) & set(kb)) / max(len(ka), len(kb))
    return same / len(ours), overlap / len(ours)


def max_score_gap(ours, theirs):
    gap = 0.0
    for a, b in zip(ours, theirs):
        for ha, hb in zip(a, b):
            if hit_key(ha) == hit_key(hb):
                gap = max(gap, abs(ha["score"] - hb["score"]))
    return gap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--sizes", type=int, nargs="+", default=[20000, 100000])
    ap.add_argument("--work", default="/tmp/quillon-rag-bench")
    ap.add_argument("--repeats", type=int, default=3, help="timed rounds of the C++ side")
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    corpus = os.path.join(args.work, "corpus.jsonl")
    questions = os.path.join(args.work, "questions.json")
    if not (os.path.exists(corpus) and os.path.exists(questions)):
        run([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", corpus, "--questions", questions])
    bench = os.path.join(args.build_dir, "bench", "rag", "rag_bench")

    rows = []
    for n in args.sizes:
        store = os.path.join(args.work, f"store-{n}")
        ours_path = os.path.join(args.work, f"quillon-{n}.json")
        theirs_path = os.path.join(args.work, f"sklearn-{n}.json")
        run([bench, "--corpus", corpus, "--questions", questions, "--dir", store, "--chunks", str(n),
             "--repeats", str(args.repeats), "--out", ours_path])
        run([sys.executable, os.path.join(HERE, "sklearn_side.py"), "--dir", store, "--questions", questions,
             "--out", theirs_path])
        ours = json.load(open(ours_path, encoding="utf-8"))
        theirs = json.load(open(theirs_path, encoding="utf-8"))
        same, overlap = agreement(ours["hits"], theirs["hits"])
        same_t, overlap_t = agreement(ours["hits"], theirs["hits_term_order"])
        rows.append((n, ours, theirs, same, overlap, max_score_gap(ours["hits"], theirs["hits"]),
                     (same_t, overlap_t, max_score_gap(ours["hits"], theirs["hits_term_order"]))))

    n_questions = len(json.load(open(questions, encoding="utf-8")))
    print()
    print(f"Knowledge-base benchmark, {n_questions} questions, times are medians (wall clock; CPU in brackets)")
    header = ("chunks", "step", "Quillon", "scikit-learn", "ratio")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for n, o, t, same, overlap, gap, term_order in rows:
        def line(step, a, b, ratio):
            print(f"| {n:,} | {step} | {a} | {b} | {ratio} |")
        line("refit (read rows, fit, save)", f"{o['refit_s']:.3f} s [{o['refit_cpu_s']:.3f}]",
             f"{t['refit_s']:.2f} s [{t['refit_cpu_s']:.2f}]", f"{t['refit_s'] / o['refit_s']:.1f}x faster")
        line("fit alone", f"{o['fit_s']:.3f} s [{o['fit_cpu_s']:.3f}]", f"{t['fit_s']:.2f} s [{t['fit_cpu_s']:.2f}]",
             f"{t['fit_s'] / o['fit_s']:.1f}x faster")
        line("refit peak memory, increase", f"{o['refit_peak_increase_mib']:.0f} MiB", f"{t['refit_peak_increase_mib']:.0f} MiB",
             f"{o['refit_peak_increase_mib'] / t['refit_peak_increase_mib']:.2f} of it")
        line("refit peak memory, process", f"{o['refit_peak_mib']:.0f} MiB", f"{t['refit_peak_mib']:.0f} MiB",
             f"{o['refit_peak_mib'] / t['refit_peak_mib']:.2f} of it")
        line("query, mean", f"{o['query_ms_mean']:.3f} ms [{o['query_cpu_ms_mean']:.3f}]",
             f"{t['query_ms_mean']:.2f} ms [{t['query_cpu_ms_mean']:.2f}]", f"{t['query_ms_mean'] / o['query_ms_mean']:.0f}x faster")
        line("query, median / p95", f"{o['query_ms_p50']:.3f} / {o['query_ms_p95']:.3f} ms",
             f"{t['query_ms_p50']:.2f} / {t['query_ms_p95']:.2f} ms", f"{t['query_ms_p50'] / o['query_ms_p50']:.0f}x faster")
        line("vocabulary, stored entries", f"{o['vocabulary']:,}, {o['nnz']:,}", f"{t['vocabulary']:,}, {t['nnz']:,}", "")
        line("model files", f"{o['model_files_mib']:.1f} MiB", f"{t['model_files_mib']:.1f} MiB", "")
        line("top-4 agreement", f"identical lists {same:.1%}", f"shared hits {overlap:.1%}", f"max score gap {gap:.1e}")
        same_t, overlap_t, gap_t = term_order
        line("top-4 agreement, cut ties in term order", f"identical lists {same_t:.1%}", f"shared hits {overlap_t:.1%}",
             f"max score gap {gap_t:.1e}")


if __name__ == "__main__":
    main()
