"""Tokenizer benchmarks, side by side with the o200k_base encoders a Python user
can install from PyPI: tiktoken (the reference: same vocabulary file, published
split pattern, no special tokens), fastokens, gigatoken, quicktok-v1, rs-bpe and
bpe-openai. Every encoder is built offline, from the vocabulary file or from the
data its wheel ships; an encoder that is not installed is left out and named.

Before anything is timed, every encoder's IDs are compared with tiktoken's on
every document and every batch text, through the very calls that are timed.

  encoders   MB/s of UTF-8 input, lists of Python ints returned on every side:
               per text    one call per document, one thread: the encoders'
                           own worker threads are set to one (fastokens splits a
                           long text over a pool of its own otherwise)
               batch       one call on 100,000 paragraph-sized texts, 8 threads
                           (where the encoder has a batch API)
             A last table gives the cores each encoder kept busy (CPU time over
             wall time), so a per-text cell that used more than one shows.
             "first" is the first pass over the texts in a fresh process (after
             the encoder is built and has encoded one short string), "steady"
             the median of the passes that follow, where word caches gain.
             Each cell is the median over rounds; the encoders take turns within
             a round. The last columns give our ratio to the fastest peer.
  decode     reverse_tokenize(ids) vs tiktoken decode(ids), one document at a time
  first use  first tokenize call vs building the tiktoken Encoding, fresh
             interpreters, with the resident memory each adds
  worst case one text of n and 4n copies of a letter / of random CJK characters:
             time ratio (linear: 4)

Run: python bench/bench_tokenizer.py [--quick] [--only per-text|batch|rest]
     python bench/bench_tokenizer.py --dump DIR   (the corpus as DIR/per-text.bin and
     DIR/batch.bin for bench/encode_bench.cpp, the encoder without Python)
"""
import argparse
import json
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
THREADS = 8
BATCH_TEXTS = 100_000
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


# --- the encoders ------------------------------------------------------------------
# Each builder returns (encode one text -> list[int], encode a batch -> list[list[int]]
# or None without a batch API). The pool size of every batch call is THREADS.

def build_ours():
    native.tokenize(["x"])  # the vocabulary is checked on first use
    return (lambda t: native.tokenize([t])[0]), native.tokenize


def build_tiktoken():
    enc = reference()
    return enc.encode_ordinary, lambda ts: enc.encode_ordinary_batch(ts, num_threads=THREADS)


def build_fastokens():
    import fastokens

    tok = fastokens.Tokenizer.from_tiktoken(VOCABULARY, pattern=PATTERN, special_tokens={})
    return (lambda t: tok.encode_ordinary(t).ids), (lambda ts: [e.ids for e in tok.encode_batch(ts)])


def build_gigatoken():
    import gigatoken

    enc = gigatoken.Tokenizer.from_tiktoken(VOCABULARY, pretokenizer="o200k", special_tokens={}).as_tiktoken()
    return enc.encode_ordinary, lambda ts: enc.encode_ordinary_batch(ts, num_threads=THREADS)


def build_quicktok():
    import quicktok  # its wheel ships o200k_base

    enc = quicktok.get_encoding("o200k_base")

    def batch(ts):
        # The batch call returns flat NumPy arrays; lists as on every other side.
        tokens, offsets = enc.encode_batch(ts, THREADS)
        flat, at = tokens.tolist(), offsets.tolist()
        return [flat[at[i]:at[i + 1]] for i in range(len(ts))]

    return enc.encode_ordinary, batch


def build_rs_bpe():
    from rs_bpe.bpe import openai  # its wheel embeds o200k_base

    enc = openai.o200k_base()
    options = openai.ParallelOptions(min_batch_size=1, chunk_size=1000, max_threads=THREADS)
    return enc.encode, lambda ts: enc.encode_batch_parallel(ts, options)[0]


def build_bpe_openai():
    import bpe_openai  # its wheel ships o200k_base

    enc = bpe_openai.get_encoding("o200k_base")
    # encode_ordinary refuses texts of a million characters or more (two corpus
    # documents); the backend call it wraps does not, and is what it times.
    return enc._backend.encode, lambda ts: enc.encode_ordinary_batch(ts, num_threads=THREADS)


ENCODERS = {
    "this module": build_ours,
    "fastokens": build_fastokens,
    "gigatoken": build_gigatoken,
    "quicktok-v1": build_quicktok,
    "rs-bpe": build_rs_bpe,
    "bpe-openai": build_bpe_openai,
    "tiktoken": build_tiktoken,
}
DISTRIBUTIONS = {"fastokens": "fastokens", "gigatoken": "gigatoken", "quicktok-v1": "quicktok-v1",
                 "rs-bpe": "rs-bpe", "bpe-openai": "bpe-openai", "tiktoken": "tiktoken"}


def available():
    from importlib.metadata import PackageNotFoundError, version

    names, missing = [], []
    for name, build in ENCODERS.items():
        try:
            build()
            label = name if name == "this module" else f"{name} {version(DISTRIBUTIONS[name])}"
            names.append((name, label))
        except (ImportError, PackageNotFoundError, OSError, ValueError, RuntimeError) as e:
            missing.append(f"{name} ({type(e).__name__}: {e})")
    return names, missing


def workload(kind, quick):
    if kind == "per-text":
        return corpus.documents(max_bytes=6_000_000 if quick else None)
    return corpus.texts(20_000 if quick else BATCH_TEXTS, seed=1)


def mb(texts):
    return sum(len(t.encode()) for t in texts) / 1e6


def check(names, kinds, quick):
    """IDs of every encoder against tiktoken's, on every text, through the timed calls."""
    enc = reference()
    for kind in kinds:
        texts = workload(kind, quick)
        want = [enc.encode_ordinary(t) for t in texts]
        for name, _ in names:
            one, batch = ENCODERS[name]()
            if kind == "per-text":
                got = [one(t) for t in texts]
            elif batch is None:
                continue
            else:
                got = batch(texts)
            bad = [i for i, (g, w) in enumerate(zip(got, want)) if list(g) != w]
            if len(got) != len(want) or bad or any(type(x) is not int for g in got[:50] for x in g):
                sys.exit(f"{name} differs from tiktoken on {kind} text(s) {bad[:5]} of {len(texts)}")
    print(f"IDs: every encoder equals tiktoken on every text ({', '.join(kinds)})")


def worker(name, kind, quick, passes):
    """In a fresh process: the first pass over the texts, then `passes` more."""
    one, batch = ENCODERS[name]()
    one("warm up the encoder")
    texts = workload(kind, quick)
    run = (lambda: [one(t) for t in texts]) if kind == "per-text" else (lambda: batch(texts))
    times, cores = [], []
    for _ in range(1 + passes):
        t, c = time.perf_counter(), time.process_time()
        result = run()
        times.append(time.perf_counter() - t)
        cores.append((time.process_time() - c) / times[-1])
        del result
    print(json.dumps({"first": times[0], "steady": statistics.median(times[1:]),
                      "cores": statistics.median(cores)}))


def spawn(name, kind, quick, passes):
    threads = str(1 if kind == "per-text" else THREADS)
    env = dict(os.environ, RAYON_NUM_THREADS=threads, VORNIK_NUM_THREADS=threads, FASTOKENS_BPE_THREADS=threads)
    cmd = [sys.executable, __file__, "--worker", name, kind, "--passes", str(passes)] + (["--quick"] if quick else [])
    return json.loads(subprocess.check_output(cmd, env=env).decode().strip().splitlines()[-1])


def encoder_table(names, kinds, quick, rounds, passes):
    sizes = {kind: mb(workload(kind, quick)) for kind in kinds}
    for kind in kinds:
        print(f"{kind}: {len(workload(kind, quick)):,} texts, {sizes[kind]:.1f} MB")
    cells = {}  # (name, kind) -> {"first": [...], "steady": [...]} in MB/s, "cores": [...]
    for _ in range(rounds):
        for kind in kinds:
            for name, _ in names:
                if kind == "batch" and ENCODERS[name]()[1] is None:
                    continue
                r = spawn(name, kind, quick, passes)
                cell = cells.setdefault((name, kind), {"first": [], "steady": [], "cores": []})
                cell["first"].append(sizes[kind] / r["first"])
                cell["steady"].append(sizes[kind] / r["steady"])
                cell["cores"].append(r["cores"])
    columns = [(kind, when) for kind in kinds for when in ("first", "steady")]
    best = {}
    for col in columns:
        peers = [statistics.median(cells[(n, col[0])][col[1]]) for n, _ in names
                 if n != "this module" and (n, col[0]) in cells]
        best[col] = max(peers) if peers else None
    head = "".join(f"{k + ' ' + w:>18}" for k, w in columns)
    print(f"\n{'MB/s (median of ' + str(rounds) + ')':<24}{head}")
    for name, label in names:
        row = ""
        for kind, when in columns:
            c = cells.get((name, kind))
            row += f"{statistics.median(c[when]):>18.1f}" if c else f"{'-':>18}"
        print(f"{label:<24}{row}")
    if ("this module", kinds[0]) in cells:
        row = ""
        for kind, when in columns:
            ours = statistics.median(cells[("this module", kind)][when])
            row += f"{ours / best[(kind, when)]:>17.2f}x" if best[(kind, when)] else f"{'-':>18}"
        print(f"{'ours / fastest peer':<24}{row}")
        row = ""
        for kind, when in columns:
            ours = statistics.median(cells[("this module", kind)][when])
            ref = statistics.median(cells[("tiktoken", kind)][when]) if ("tiktoken", kind) in cells else None
            row += f"{ours / ref:>17.2f}x" if ref else f"{'-':>18}"
        print(f"{'ours / tiktoken':<24}{row}")
    print(f"\n{'cores busy (median)':<24}" + "".join(f"{k:>18}" for k in kinds))
    for name, label in names:
        row = "".join(f"{statistics.median(cells[(name, k)]['cores']):>18.2f}" if (name, k) in cells else f"{'-':>18}"
                      for k in kinds)
        print(f"{label:<24}{row}")


# --- decode, first use, worst case ------------------------------------------------------

def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def side_by_side(name, ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(theirs))
    ma, mb_ = statistics.median(a), statistics.median(b)
    print(f"{name:<10} ours {ma * 1e3:9.1f} ms   tiktoken {mb_ * 1e3:9.1f} ms   ratio {mb_ / ma:5.2f}x")
    return mb_ / ma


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
    ma, mb_ = statistics.median(ours), statistics.median(theirs)
    print(f"{'first use':<10} ours {ma * 1e3:9.2f} ms   tiktoken {mb_ * 1e3:9.1f} ms   ratio {mb_ / ma:5.0f}x")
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
    ap.add_argument("--only", choices=["per-text", "batch", "rest"], help="one part of the benchmark")
    ap.add_argument("--encoders", help="comma-separated subset of: " + ", ".join(ENCODERS))
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--passes", type=int, default=3, help="steady passes after the first")
    ap.add_argument("--dump", metavar="DIR", help="write the corpus for encode_bench and stop")
    ap.add_argument("--worker", nargs=2, metavar=("ENCODER", "KIND"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], args.quick, args.passes)
        return
    rounds = args.rounds or (1 if args.quick else 3)
    if args.dump:
        import struct

        os.makedirs(args.dump, exist_ok=True)
        for kind in ("per-text", "batch"):
            with open(os.path.join(args.dump, f"{kind}.bin"), "wb") as f:
                for t in workload(kind, args.quick):
                    b = t.encode()
                    f.write(struct.pack("<I", len(b)) + b)
        return

    names, missing = available()
    if args.encoders:
        wanted = set(args.encoders.split(","))
        names = [(n, label) for n, label in names if n in wanted or n == "this module"]
    for m in missing:
        print("left out:", m)
    print("corpus:", corpus.describe(workload("per-text", args.quick)))
    kinds = [args.only] if args.only in ("per-text", "batch") else ["per-text", "batch"]
    if args.only != "rest":
        check(names, kinds, args.quick)
        encoder_table(names, kinds, args.quick, rounds, args.passes)
    if args.only not in ("per-text", "batch"):
        docs = workload("per-text", args.quick)
        enc = reference()
        ids = native.tokenize(docs)
        assert ids == [enc.encode_ordinary(d) for d in docs]
        print()
        side_by_side("decode", lambda: [native.reverse_tokenize(x) for x in ids],
                     lambda: [enc.decode(x) for x in ids], rounds + 2)
        first_use(2 * rounds + 4)
        worst_case(250_000 if args.quick else 1_000_000)


if __name__ == "__main__":
    main()
