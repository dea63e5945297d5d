"""Two builds of the module side by side: each round runs every workload once
in a fresh process per build, the builds taking turns (the order alternates
between rounds); the table gives the median time of each build, the ratio of
the medians, and the median of the ratios within a round (the two runs of a
round are next to each other in time, so they share the machine's load).
Within a process every workload but the first tokenize pass runs five times
and the fastest counts. One-thread workloads are timed in process CPU time,
the calls on the worker pool in wall time.

  tokenize per text   tokenize([doc]) for every corpus document, first pass
                      (empty piece cache) and later passes (cached pieces)
  tokenize batch      one tokenize() call on 100,000 paragraph-sized texts
  reverse_tokenize    reverse_tokenize(ids) for every corpus document
  clean per text      NativeTextCleaner.clean in a loop, Training mode, over the
                      news/abstract documents of bench_cleaner.py and over the
                      (multilingual) corpus documents
  clean_batch         one clean_batch() call on the 100,000 texts
  fit_transform       NativeTfidfVectorizer.fit_transform on 50,000 of the texts
  transform           that vectorizer's transform of the same texts
  chunk_batch         NativeTokenChunker().chunk_batch of the texts' token lists

Usage: python bench/compare_builds.py BASE_PYTHON NEW_PYTHON [--rounds 5] [--quick]
where each PYTHON is the interpreter of an environment with that build installed.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKLOADS = ["tokenize per text (first)", "tokenize per text (cached)", "tokenize batch", "reverse_tokenize",
             "clean per text (news)", "clean per text (corpus)", "clean_batch", "fit_transform", "transform",
             "chunk_batch"]
PARALLEL = {"tokenize batch", "clean_batch", "fit_transform", "transform", "chunk_batch"}


def worker(quick):
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "python")]
    import corpus
    import bench_cleaner
    import _vornik_preprocessing_native_bindings as native

    docs = corpus.documents(max_bytes=4_000_000 if quick else None)
    texts = corpus.texts(20_000 if quick else 100_000, seed=1)
    news = bench_cleaner.documents(500 if quick else 2000)
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
    native.tokenize(["warm up"])
    out = {}

    def timed(name, f, repeats=5):
        # One-thread workloads count the process's CPU time, which other
        # processes on a shared machine disturb less than the wall clock; the
        # calls on the worker pool count wall time.
        clock = time.perf_counter if name in PARALLEL else time.process_time
        best = None
        for _ in range(repeats):
            t = clock()
            result = f()
            elapsed = clock() - t
            best = elapsed if best is None else min(best, elapsed)
        out[name] = best
        return result

    ids = timed("tokenize per text (first)", lambda: [native.tokenize([d])[0] for d in docs], repeats=1)
    timed("tokenize per text (cached)", lambda: [native.tokenize([d])[0] for d in docs])
    timed("tokenize batch", lambda: native.tokenize(texts))
    timed("reverse_tokenize", lambda: [native.reverse_tokenize(i) for i in ids])
    timed("clean per text (news)", lambda: [cleaner.clean(d) for d in news])
    timed("clean per text (corpus)", lambda: [cleaner.clean(d) for d in docs])
    timed("clean_batch", lambda: cleaner.clean_batch(texts))
    fit_texts = texts[:10_000 if quick else 50_000]
    params = native.NativeVectorizerParams(2.0, 1.0, False)
    vectorizer, _ = timed("fit_transform", lambda: native.NativeTfidfVectorizer.fit_transform(fit_texts, params))
    timed("transform", lambda: vectorizer.transform(fit_texts))
    token_lists = native.tokenize(texts)
    chunker = native.NativeTokenChunker()
    timed("chunk_batch", lambda: chunker.chunk_batch(token_lists))
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base", nargs="?")
    ap.add_argument("new", nargs="?")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        return worker(args.quick)
    env = dict(os.environ, VORNIK_NUM_THREADS=os.environ.get("VORNIK_NUM_THREADS", "8"))
    builds = {"base": args.base, "new": args.new}
    times = {b: {w: [] for w in WORKLOADS} for b in builds}
    for r in range(args.rounds):
        order = ["base", "new"] if r % 2 == 0 else ["new", "base"]
        for b in order:
            cmd = [builds[b], __file__, "--worker"] + (["--quick"] if args.quick else [])
            result = json.loads(subprocess.check_output(cmd, env=env).decode().strip().splitlines()[-1])
            for w in WORKLOADS:
                times[b][w].append(result[w])
        print(f"round {r + 1} of {args.rounds}: new/base " +
              " ".join(f"{times['new'][w][-1] / times['base'][w][-1]:.3f}" for w in WORKLOADS), file=sys.stderr)
    print(f"{'workload':30s} {'base s':>9s} {'new s':>9s} {'new/base':>9s} {'paired':>9s}")
    for w in WORKLOADS:
        base, new = statistics.median(times["base"][w]), statistics.median(times["new"][w])
        paired = statistics.median(n / b for n, b in zip(times["new"][w], times["base"][w]))
        print(f"{w:30s} {base:9.3f} {new:9.3f} {new / base:9.3f} {paired:9.3f}")


if __name__ == "__main__":
    main()
