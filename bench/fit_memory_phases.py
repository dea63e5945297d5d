"""Peak resident memory of NativeTfidfVectorizer.fit_transform, phase by phase.

A sampling thread reads VmRSS from /proc/self/status every millisecond while
the fit runs without the interpreter lock; the library's own log records (the
module forwards them to Python's logging) mark where one phase ends and the
next begins. Each phase's figure is the highest resident size seen while it
ran, minus the resident size before the call (the texts already in memory).

    python bench/fit_memory_phases.py [--docs 100000] [--threads 8]
"""
from __future__ import annotations

import argparse
import logging
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# (message that starts the phase, phase name), in the order the fit logs them.
PHASES = [
    ("fit_transform: computing n-grams once", "tokenize"),
    ("Computing n-grams for all documents", "count"),
    ("Fitting vectorizer from cached n-grams", "tally"),
    ("Applying min_df and max_df filtering", "filter"),
    ("Vocabulary filtered by min_df and max_df", "sort"),
    ("CountVectorizer fitting complete", "number"),
    ("Transforming using cached n-grams", "build rows"),
    ("fit_transform complete with single n-gram computation", "idf + weights"),
    ("fit_transform complete with single tokenization pass", "hand over to NumPy"),
]


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    os.environ["VORNIK_NUM_THREADS"] = str(args.threads)
    sys.path.insert(0, str(HERE))
    import corpus

    texts = corpus.texts(args.docs, seed=3)
    import _vornik_preprocessing_native_bindings as native

    params = native.NativeVectorizerParams(2.0, 1.0, False)

    current = ["before"]
    peaks: dict[str, float] = {}
    started: dict[str, float] = {}
    lock = threading.Lock()

    def enter(name: str) -> None:
        with lock:
            current[0] = name
            started[name] = time.perf_counter()
            peaks.setdefault(name, rss_mb())

    class Marks(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            text = record.getMessage()
            for message, name in PHASES:
                if text.startswith(message):
                    enter(name)

    logger = logging.getLogger("vornik_preprocessing")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Marks())
    logger.propagate = False
    # Warm up the pool and NumPy (and let the module see the logger's level).
    native.NativeTfidfVectorizer.fit_transform(texts[:2000], params)
    current[0] = "before"
    peaks.clear()

    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            value = rss_mb()
            with lock:
                name = current[0]
                peaks[name] = max(peaks.get(name, 0.0), value)
            time.sleep(0.001)

    base = rss_mb()
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    t = time.perf_counter()
    vectorizer, components = native.NativeTfidfVectorizer.fit_transform(texts, params)
    elapsed = time.perf_counter() - t
    enter("after return")
    time.sleep(0.05)
    done.set()
    sampler.join()
    print(f"{args.docs} docs, {args.threads} threads, {vectorizer.num_features} features, "
          f"{len(components[1])} stored values, fit {elapsed:.2f}s, RSS before the call {base:.0f} MB")
    order = ["before"] + [name for _, name in PHASES] + ["after return"]
    for name in order:
        if name in peaks:
            print(f"  {name:22} peak {peaks[name] - base:8.0f} MB above the start")
    print(f"  whole call            peak {max(peaks.values()) - base:8.0f} MB (VmHWM-based)")


if __name__ == "__main__":
    main()
