"""Batch-by-batch fitting (NativeTfidfVectorizerBuilder), side by side with its peers.

Four figures, every measurement in a fresh process (so that resident memory
belongs to that one run), timings as medians over --repeat runs; the machine
may be shared, so read ratios, not seconds:

1. The builder fed --docs paragraph texts in batches of --batch, then
   finalized, against NativeTfidfVectorizer fitting the same texts in one call,
   both on the full pool (want builder <= 1.3x).
2. The builder on a pool of one thread against what a user would write instead:
   document frequencies of tiktoken o200k_base token 2/3/4-grams kept in a
   collections.Counter updated batch by batch, then thresholds, sort and IDF
   with NumPy (want >= 10x). Run on --peer-docs texts, since the peer is slow.
3. Resident memory while the builder is fed: after 1, 10 and 40 batches, the
   resident size above the process's state before the first batch (the
   document-frequency table, since the batch's tokens are dropped), its bytes
   per distinct n-gram (want <= 64), and the peak during the latest batch above
   the resident size after it (the batch's passing memory: want it not to grow
   with the batches).
4. partial_fit throughput (documents per second) with one thread and with the
   full pool (want N threads >= 0.6 x N times the one-thread rate, N up to 8).

Same thresholds everywhere: min_df = 2 documents, max_df = all, no sublinear tf.

    python bench/bench_builder.py [--docs 400000] [--batch 10000] [--peer-docs 50000] [--repeat 3]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import corpus
side, n, batch = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
texts = corpus.texts(n, seed=3)
page = os.sysconf("SC_PAGE_SIZE")
import ctypes
libc = ctypes.CDLL("libc.so.6")

def rss():
    # Memory the allocator keeps after a free is handed back first, so that
    # what stays resident is what is still in use.
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc.mallinfo2.restype = MallInfo2

def live():
    # Bytes the C allocator has handed out and not taken back, in every arena.
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

out = {}
if side in ("builder", "one_pass", "throughput"):
    import _vornik_preprocessing_native_bindings as native
    params = native.NativeVectorizerParams(2.0, 1.0, False)
    native.tokenize(["warm up the pool"] * 5000)
    batches = [texts[i:i + batch] for i in range(0, n, batch)]
    base, base_live = rss(), live()
    if side == "one_pass":
        t = time.perf_counter()
        v = native.NativeTfidfVectorizer(texts, params)
        out["seconds"] = time.perf_counter() - t
        out["features"] = v.num_features
    else:
        b = native.NativeTfidfVectorizerBuilder(params)
        fit_s, trace, cpu = 0.0, [], time.process_time()
        for k, part in enumerate(batches, 1):
            reset_peak()
            t = time.perf_counter()
            b.partial_fit(part)
            fit_s += time.perf_counter() - t
            if side == "builder" and k in (1, 10, 40):
                raw = b.raw_vocab_size
                top = peak()
                now = rss()
                trace.append({"batches": k, "table": now - base, "live": live() - base_live, "raw": raw,
                              "passing": top - now})
        out["partial_fit"] = fit_s
        out["docs"] = b.total_docs
        if side == "builder":
            t = time.perf_counter()
            v = b.finalize()
            out["finalize"] = time.perf_counter() - t
            out["seconds"] = fit_s + out["finalize"]
            out["cpu"] = time.process_time() - cpu  # the memory trace's reads included
            out["features"] = v.num_features
            out["trace"] = trace
else:  # the peer: tiktoken + collections.Counter + NumPy
    from collections import Counter
    import numpy as np
    import tiktoken, tiktoken_ext.openai_public as public
    from tiktoken.load import load_tiktoken_bpe
    from pathlib import Path
    local = Path(sys.argv[1]).parents[1] / "shared" / "data" / "o200k_base.tiktoken"
    public.load_tiktoken_bpe = lambda url, expected_hash=None: load_tiktoken_bpe(str(local), expected_hash)
    spec = public.o200k_base()
    spec["special_tokens"] = {}
    enc = tiktoken.Encoding(**spec)
    enc.encode_ordinary("warm up")
    t, cpu = time.perf_counter(), time.process_time()
    df, total = Counter(), 0
    for i in range(0, n, batch):
        part = texts[i:i + batch]
        for ids in enc.encode_ordinary_batch(part, num_threads=1):
            grams = set(zip(ids, ids[1:]))
            grams.update(zip(ids, ids[1:], ids[2:]))
            grams.update(zip(ids, ids[1:], ids[2:], ids[3:]))
            df.update(grams)
        total += len(part)
    keys = list(df)
    counts = np.fromiter(df.values(), dtype=np.uint64, count=len(keys))
    f32 = np.float32
    lo, hi = np.uint64(2), np.uint64(np.ceil(f32(total) * f32(1.0)))
    keep = np.flatnonzero((counts >= lo) & (counts <= hi))
    kept = sorted((keys[i], int(counts[i])) for i in keep)
    vocab = {k: c for c, (k, _) in enumerate(kept)}
    kept_df = np.fromiter((d for _, d in kept), dtype=np.uint64, count=len(kept))
    idf = np.log((f32(total) + f32(1)) / (kept_df.astype(f32) + f32(1))).astype(f32) + f32(1)
    out["seconds"] = time.perf_counter() - t
    out["cpu"] = time.process_time() - cpu
    out["features"] = len(vocab)
import resource
out["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def run(side: str, n: int, batch: int, threads: int | None) -> dict:
    env = dict(os.environ)
    if threads is not None:
        env["VORNIK_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", CHILD, str(HERE), side, str(n), str(batch)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(side: str, n: int, batch: int, threads: int | None, repeat: int, key: str) -> tuple[float, dict]:
    runs = [run(side, n, batch, threads) for _ in range(repeat)]
    return statistics.median(r[key] for r in runs), runs[0]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=400_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--peer-docs", type=int, default=50_000)
    ap.add_argument("--throughput-docs", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, str(HERE))
    import corpus  # noqa: E402

    cores = len(os.sched_getaffinity(0))
    full = min(cores, 8)
    sample = corpus.texts(args.docs, seed=3)
    print(f"corpus: {args.docs} paragraph texts cut from {corpus.describe(corpus.documents())}; "
          f"{sum(len(t.encode()) for t in sample) / 1e6:.1f} MB in this sample; batches of {args.batch}")
    del sample
    print(f"CPUs available: {cores}; full pool = {full} threads; median of {args.repeat} runs")
    print("load average before: {:.1f} {:.1f} {:.1f} (other processes share these cores)\n".format(*os.getloadavg()))

    # 1. Builder vs one-pass fit, full pool.
    one_s, one = median_of("one_pass", args.docs, args.batch, full, args.repeat, "seconds")
    built_s, built = median_of("builder", args.docs, args.batch, full, args.repeat, "seconds")
    assert built["features"] == one["features"], (built["features"], one["features"])
    print(f"1. {args.docs} texts, full pool: one-pass NativeTfidfVectorizer {one_s:.2f}s; builder "
          f"{built_s:.2f}s (partial_fit {built['partial_fit']:.2f}s + finalize {built['finalize']:.2f}s); "
          f"{one['features']} features")
    print(f"   builder / one-pass: {built_s / one_s:.2f}x   (want <= 1.3); peak resident size of the process: "
          f"one-pass {one['maxrss_mb']:.0f} MB, builder {built['maxrss_mb']:.0f} MB\n")

    # 2. Builder on one thread vs the Python peer.
    peer_s, peer = median_of("peer", args.peer_docs, args.batch, None, args.repeat, "seconds")
    solo_s, solo = median_of("builder", args.peer_docs, args.batch, 1, args.repeat, "seconds")
    print(f"2. {args.peer_docs} texts: Counter + tiktoken + NumPy {peer_s:.2f}s ({peer['features']} features, "
          f"tuples keep (a, 0) and (a, 0, 0) apart); builder on 1 thread {solo_s:.2f}s ({solo['features']})")
    print(f"   peer / builder(1 thread): {peer_s / solo_s:.1f}x   (want >= 10)\n")

    # 3. Memory while feeding (from the first full-size builder run).
    print("3. resident memory while feeding batches (full pool):")
    print(f"   {'batches':>8}{'distinct n-grams':>18}{'resident MB':>13}{'bytes/n-gram':>14}{'live MB':>9}"
          f"{'bytes/n-gram':>14}{'passing MB':>12}")
    for t in built["trace"]:
        print(f"   {t['batches']:>8}{t['raw']:>18}{t['table'] / 2**20:>13.0f}{t['table'] / t['raw']:>14.1f}"
              f"{t['live'] / 2**20:>9.0f}{t['live'] / t['raw']:>14.1f}{t['passing'] / 2**20:>12.0f}")
    print("   (resident = resident size above the state before the first batch; live = bytes the allocator has "
          "handed out and not taken back, above that state; passing = peak during the batch above the resident "
          "size after it)\n")

    # 4. partial_fit throughput, 1 vs N threads.
    rate = {}
    for threads in (1, full):
        seconds, r = median_of("throughput", args.throughput_docs, args.batch, threads, args.repeat, "partial_fit")
        rate[threads] = r["docs"] / seconds
    print(f"4. partial_fit over {args.throughput_docs} texts: {rate[1]:,.0f} docs/s on 1 thread, "
          f"{rate[full]:,.0f} docs/s on {full}: {rate[full] / rate[1]:.2f}x   (want >= {0.6 * full:.1f})")
    print("load average now: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
