"""Tokenizer benchmarks, side by side with tiktoken's o200k_base (same vocabulary
file, published split pattern, no special tokens).

Prints, for each comparison, the median of several alternating rounds and the
ratio tiktoken / ours (above 1 means we are faster):

  single     tokenize([t]) vs encode_ordinary(t), one document at a time
  batch      tokenize(texts) vs encode_ordinary_batch(texts, num_threads=N), 100,000 texts
  decode     reverse_tokenize(ids) vs decode(ids), one document at a time
  first use  first tokenize call vs building the tiktoken Encoding, fresh interpreters,
             with the resident memory each adds
  worst case one text of n and 4n copies of a letter / of random CJK characters: time ratio

Run: PYTHONPATH=build python bench/bench_tokenizer.py [--quick]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from o200k_reference import PATTERN, vocabulary_path  # noqa: E402

import _vornik_preprocessing_native_bindings as native  # noqa: E402

VOCABULARY = str(vocabulary_path())
REFERENCE_SETUP = f"""
import tiktoken
from tiktoken.load import load_tiktoken_bpe
enc = tiktoken.Encoding("o200k_reference", pat_str={PATTERN!r},
                        mergeable_ranks=load_tiktoken_bpe({VOCABULARY!r}), special_tokens={{}})
"""


def reference():
    scope = {}
    exec(REFERENCE_SETUP, scope)
    return scope["enc"]


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def side_by_side(name, ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(theirs))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:<10} ours {ma * 1e3:9.1f} ms   tiktoken {mb * 1e3:9.1f} ms   ratio {mb / ma:5.2f}x")
    return mb / ma


def pool_threads():
    code = "import os; print(len(os.sched_getaffinity(0)))"
    n = os.environ.get("VORNIK_NUM_THREADS")
    return int(n) if n else int(subprocess.check_output([sys.executable, "-c", code]))


FIRST_USE_OURS = """
import time, resource
def rss():
    return int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize()
import _vornik_preprocessing_native_bindings as m
r0 = rss(); t = time.perf_counter()
m.tokenize(["hello world"])
print(time.perf_counter() - t, rss() - r0)
"""

FIRST_USE_THEIRS = """
import time, resource
def rss():
    return int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize()
import tiktoken
from tiktoken.load import load_tiktoken_bpe
r0 = rss(); t = time.perf_counter()
""" + REFERENCE_SETUP.replace("import tiktoken\nfrom tiktoken.load import load_tiktoken_bpe\n", "") + """
enc.encode_ordinary("hello world")
print(time.perf_counter() - t, rss() - r0)
"""


def first_use(rounds):
    ours, theirs, mem_ours, mem_theirs = [], [], [], []
    for _ in range(rounds):
        for code, times, mem in ((FIRST_USE_OURS, ours, mem_ours), (FIRST_USE_THEIRS, theirs, mem_theirs)):
            out = subprocess.check_output([sys.executable, "-c", code], env=os.environ).split()
            times.append(float(out[0]))
            mem.append(int(out[1]))
    ma, mb = statistics.median(ours), statistics.median(theirs)
    print(f"{'first use':<10} ours {ma * 1e3:9.2f} ms   tiktoken {mb * 1e3:9.1f} ms   ratio {mb / ma:5.0f}x")
    print(f"{'':<10} resident memory added: ours {statistics.median(mem_ours) / 2**20:.1f} MiB, "
          f"tiktoken {statistics.median(mem_theirs) / 2**20:.1f} MiB")


def worst_case(n):
    rng = random.Random(1)
    cases = {
        "letter": lambda k: "a" * k,
        "CJK": lambda k: "".join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(k)),
    }
    for name, make in cases.items():
        small, large = make(n), make(4 * n)
        t1 = min(timed(lambda: native.tokenize([small])) for _ in range(3))
        t4 = min(timed(lambda: native.tokenize([large])) for _ in range(3))
        print(f"{'worst':<10} {name:<6} n={n:,}: {t1 * 1e3:8.1f} ms   4n: {t4 * 1e3:8.1f} ms   "
              f"ratio {t4 / t1:4.2f} (linear: 4)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds and a smaller corpus")
    args = ap.parse_args()
    rounds = 3 if args.quick else 5

    docs = corpus.documents(max_bytes=6_000_000 if args.quick else None)
    print("corpus:", corpus.describe(docs))
    enc = reference()
    threads = pool_threads()
    print(f"threads: {threads} (tiktoken batch uses the same number)")

    side_by_side("single", lambda: [native.tokenize([d]) for d in docs],
                 lambda: [enc.encode_ordinary(d) for d in docs], rounds)

    texts = corpus.texts(100_000, seed=1)
    print(f"batch texts: {len(texts):,}, {sum(len(t.encode()) for t in texts) / 1e6:.1f} MB")
    side_by_side("batch", lambda: native.tokenize(texts),
                 lambda: enc.encode_ordinary_batch(texts, num_threads=threads), rounds)

    ids = native.tokenize(docs)
    assert ids == [enc.encode_ordinary(d) for d in docs]
    side_by_side("decode", lambda: [native.reverse_tokenize(x) for x in ids],
                 lambda: [enc.decode(x) for x in ids], rounds)

    first_use(rounds * 2)
    worst_case(250_000 if args.quick else 1_000_000)


if __name__ == "__main__":
    main()
