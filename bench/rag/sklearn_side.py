#!/usr/bin/env python3
"""The reference side of the knowledge-base benchmark: the same steps as rag_bench, done the way a
scikit-learn implementation of the index does them, over the store that rag_bench built.
  - refit: read every row (id, text) ascending, TfidfVectorizer(sublinear_tf=True,
    max_features=50000, ngram_range=(1, 2)).fit_transform, joblib.dump of model and matrix;
  - fit: fit_transform over the texts already in memory;
  - query: transform, cosine_similarity against the matrix, best 4 (ties: lower row first, as the
    C++ side), scores below 1e-09 dropped, one row lookup per hit over one kept connection.
Then, untimed, the best 4 of every question once more from a fit whose vocabulary cut keeps, among
terms of equal count, those first in term order (the C++ side's rule; scikit-learn's own order of
such ties is whatever numpy's unstable sort leaves), to tell tie order apart from other differences.
Peak memory as in rag_bench (high-water mark of resident memory, reset before each step).
Prints one JSON object."""
import argparse
import json
import os
import sqlite3
import statistics
import tempfile
import time

import joblib
import numpy as np
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.metrics.pairwise import cosine_similarity


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kb("VmRSS:") / 1024.0


def peak_mib():
    return status_kb("VmHWM:") / 1024.0


def make_vectorizer():
    return TfidfVectorizer(sublinear_tf=True, max_features=50000, ngram_range=(1, 2))


def best_four(vectorizer, matrix, question, ids, conn):
    scores = cosine_similarity(vectorizer.transform([question]), matrix).ravel()
    found = []
    for pos in np.argsort(-scores, kind="stable")[:4]:
        score = float(scores[pos])
        if score < 1e-9:
            continue
        row = conn.execute("SELECT doc_name, text FROM chunks WHERE id = ?", (ids[pos],)).fetchone()
        if row is not None:
            found.append({"doc": row["doc_name"], "text": row["text"], "score": score})
    return found


def term_order_vectorizer(texts):
    """The same fit with the vocabulary cut made by total count, ties kept in term order."""
    counts = CountVectorizer(ngram_range=(1, 2))
    totals = np.asarray(counts.fit_transform(texts).sum(axis=0)).ravel()
    terms = counts.get_feature_names_out()  # in term order
    kept = sorted(terms[np.argsort(-totals, kind="stable")[:50000]])
    vectorizer = TfidfVectorizer(sublinear_tf=True, ngram_range=(1, 2), vocabulary=kept)
    return vectorizer, vectorizer.fit_transform(texts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="the store built by rag_bench")
    ap.add_argument("--questions", required=True)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--out")
    args = ap.parse_args()
    db_path = os.path.join(args.dir, "rag_meta.db")
    questions = json.load(open(args.questions, encoding="utf-8"))
    result = {"side": "scikit-learn"}

    with tempfile.TemporaryDirectory() as save_dir:
        refit_s, refit_cpu_s = [], []
        for r in range(args.repeats):
            rss0 = reset_peak()
            t0 = time.perf_counter()
            c0 = time.process_time()
            conn = sqlite3.connect(db_path)
            conn.row_factory = sqlite3.Row
            rows = conn.execute("SELECT id, text FROM chunks ORDER BY id ASC").fetchall()
            conn.close()
            ids = [row["id"] for row in rows]
            texts = [row["text"] for row in rows]
            vectorizer = make_vectorizer()
            matrix = vectorizer.fit_transform(texts)
            joblib.dump(vectorizer, os.path.join(save_dir, "tfidf.joblib"))
            joblib.dump(matrix, os.path.join(save_dir, "tfidf_matrix.joblib"))
            refit_cpu_s.append(time.process_time() - c0)
            refit_s.append(time.perf_counter() - t0)
            if r == 0:
                result["refit_peak_mib"] = peak_mib()
                result["refit_peak_increase_mib"] = peak_mib() - rss0
            del rows, texts
        result["refit_s"] = statistics.median(refit_s)
        result["refit_cpu_s"] = statistics.median(refit_cpu_s)
        result["chunks"] = len(ids)
        result["model_files_mib"] = sum(os.path.getsize(os.path.join(save_dir, f)) for f in os.listdir(save_dir)) / 1048576.0

    query_ms = []
    hits = []
    q_cpu0 = time.process_time()
    conn = sqlite3.connect(db_path)
    conn.row_factory = sqlite3.Row
    for r in range(max(args.repeats, 5)):
        for q in questions:
            t0 = time.perf_counter()
            found = best_four(vectorizer, matrix, q, ids, conn)
            query_ms.append((time.perf_counter() - t0) * 1000)
            if r == 0:
                hits.append(found)
    conn.close()
    result["query_cpu_ms_mean"] = (time.process_time() - q_cpu0) * 1000 / len(query_ms)
    query_ms.sort()
    result["query_ms_mean"] = sum(query_ms) / len(query_ms)
    result["query_ms_p50"] = query_ms[len(query_ms) // 2]
    result["query_ms_p95"] = query_ms[len(query_ms) * 95 // 100]
    result["hits"] = hits

    conn = sqlite3.connect(db_path)
    texts = [row[0] for row in conn.execute("SELECT text FROM chunks ORDER BY id ASC")]
    conn.close()
    del vectorizer, matrix
    fit_s, fit_cpu_s = [], []
    for r in range(args.repeats):
        rss0 = reset_peak()
        t0 = time.perf_counter()
        c0 = time.process_time()
        v = make_vectorizer()
        m = v.fit_transform(texts)
        fit_cpu_s.append(time.process_time() - c0)
        fit_s.append(time.perf_counter() - t0)
        if r == 0:
            result["fit_peak_increase_mib"] = peak_mib() - rss0
            result["vocabulary"] = len(v.vocabulary_)
            result["nnz"] = int(m.nnz)
        del v, m
    result["fit_s"] = statistics.median(fit_s)
    result["fit_cpu_s"] = statistics.median(fit_cpu_s)

    v, m = term_order_vectorizer(texts)
    conn = sqlite3.connect(db_path)
    conn.row_factory = sqlite3.Row
    result["hits_term_order"] = [best_four(v, m, q, ids, conn) for q in questions]
    conn.close()

    text = json.dumps(result)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
