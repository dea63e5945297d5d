"""Token chunker benchmark, side by side with the plain Python model in
tests/python/chunker_reference.py (which cuts windows by slicing lists).

Workload: 20,000 sequences of 50 to 5,000 random o200k_base token IDs, default
settings (150, 15, 30). Each comparison runs alternating rounds in one
interpreter (after a full collection, result freeing left out of the timing)
and prints the medians and the ratio model / ours (above 1 means we are
faster):

  batch      NativeTokenChunker.chunk_batch(seqs) vs the model over the list
  single     [chunker.chunk(s) for s in seqs]     vs the model, one call each

and both again with the cyclic garbage collector disabled ("no gc"), which
leaves the conversions and the cut alone.

The comparisons run twice, in fresh interpreters: once with the pool limited
to one thread (VORNIK_NUM_THREADS=1) and once with the default pool. Both
sides build the same millions of lists, and the interpreter's cyclic garbage
collector traversing them is a large, equal share of either time.

Run: PYTHONPATH=build python bench/bench_chunker.py [--quick]
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))


def workload(count, seed=17):
    import numpy as np

    rng = np.random.default_rng(seed)
    lengths = rng.integers(50, 5001, size=count)
    ids = rng.integers(0, 199_998, size=int(lengths.sum()), dtype=np.uint32)
    out, at = [], 0
    for n in lengths:
        out.append(ids[at:at + n].tolist())
        at += n
    return out


def timed(f):
    # Each round starts from a collected heap, and dropping the result (the
    # same work for both sides) stays out of the timing.
    gc.collect()
    t = time.perf_counter()
    result = f()
    elapsed = time.perf_counter() - t
    del result
    return elapsed


def side_by_side(ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(theirs))
    return statistics.median(a), statistics.median(b)


def worker(count, rounds):
    import chunker_reference as ref
    import _vornik_preprocessing_native_bindings as native

    sequences = workload(count)
    chunker = native.NativeTokenChunker()
    assert chunker.chunk_batch(sequences[:200]) == ref.chunk_batch(150, 15, 30, sequences[:200])
    results = {}
    results["batch"] = side_by_side(lambda: chunker.chunk_batch(sequences),
                                    lambda: ref.chunk_batch(150, 15, 30, sequences), rounds)
    results["single"] = side_by_side(lambda: [chunker.chunk(s) for s in sequences],
                                     lambda: [ref.chunk(150, 15, 30, s) for s in sequences], rounds)
    # The same two comparisons with the cyclic collector off: the work of the
    # conversions and the cut alone.
    gc.disable()
    try:
        results["batch, no gc"] = side_by_side(lambda: chunker.chunk_batch(sequences),
                                               lambda: ref.chunk_batch(150, 15, 30, sequences), rounds)
        results["single, no gc"] = side_by_side(lambda: [chunker.chunk(s) for s in sequences],
                                                lambda: [ref.chunk(150, 15, 30, s) for s in sequences], rounds)
    finally:
        gc.enable()
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args()
    count = args.count or (2_000 if args.quick else 20_000)
    rounds = args.rounds or (3 if args.quick else 7)
    if args.worker:
        worker(count, rounds)
        return

    tokens = sum(len(s) for s in workload(min(count, 2000)))
    print(f"{count} sequences of 50 to 5,000 tokens (about {tokens * count // min(count, 2000):,} tokens), "
          f"median of {rounds} alternating rounds; ratio = model / ours")
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for label, threads in (("1 thread", "1"), ("pool", None)):
        env = dict(os.environ)
        env.pop("VORNIK_NUM_THREADS", None)
        if threads:
            env["VORNIK_NUM_THREADS"] = threads
        out = subprocess.run([sys.executable, __file__, "--worker", "--count", str(count), "--rounds", str(rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for name, (ours, model) in json.loads(out).items():
            print(f"{label:<9} {name:<14} ours {ours * 1e3:9.1f} ms   model {model * 1e3:9.1f} ms   "
                  f"ratio {model / ours:5.2f}x")


if __name__ == "__main__":
    main()
