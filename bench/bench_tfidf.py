"""TF-IDF fitting and transforming, side by side with scikit-learn.

Both sides start from the same texts and include tokenization: scikit-learn's
TfidfVectorizer gets an analyzer that encodes with tiktoken's o200k_base and
yields the 2-, 3- and 4-grams of token IDs; NativeTfidfVectorizer does all of
it natively. Same thresholds on both sides (min_df = 2 documents, max_df = all),
smooth IDF, L2 rows. The feature counts differ slightly: the analyzer's tuples
keep (a, 0) and (a, 0, 0) apart, while the native 128-bit keys merge n-grams
that differ only in trailing token-0 positions.

Every measurement runs in a fresh process, so that peak resident memory
(ru_maxrss) belongs to that one fit; the figure shown is what the fit added to
the process's peak before it (the texts, the imports). The two sides run one
after another, never at once. Timings are medians over --repeat runs; the
machine may be shared, so read ratios, not seconds.

Bars: the native fit peaks at most 0.6x scikit-learn's memory on 1 thread and
on the full pool, and is at least 5x (1 thread) and 25x (8 threads) faster;
from 25,000 to 100,000 to 400,000 documents its time and peak memory each grow
at most 4.5x per 4x documents.

    python bench/bench_tfidf.py [--docs 100000] [--repeat 3] [--no-scaling] [--no-sklearn]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import corpus
side, n = sys.argv[2], int(sys.argv[3])
texts = corpus.texts(n, seed=3)
def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
if side == "native":
    import _vornik_preprocessing_native_bindings as native
    params = native.NativeVectorizerParams(2.0, 1.0, False)
    fit = lambda: native.NativeTfidfVectorizer.fit_transform(texts, params)
    transform = lambda v: v.transform(texts)
    features = lambda v: v.num_features
else:
    from pathlib import Path
    import tiktoken, tiktoken_ext.openai_public as public
    from tiktoken.load import load_tiktoken_bpe
    from sklearn.feature_extraction.text import TfidfVectorizer
    local = Path(sys.argv[1]).parents[1] / "shared" / "data" / "o200k_base.tiktoken"
    public.load_tiktoken_bpe = lambda url, expected_hash=None: load_tiktoken_bpe(str(local), expected_hash)
    spec = public.o200k_base()
    spec["special_tokens"] = {}
    enc = tiktoken.Encoding(**spec)
    def analyzer(text):
        ids = enc.encode_ordinary(text)
        return (list(zip(ids, ids[1:])) + list(zip(ids, ids[1:], ids[2:]))
                + list(zip(ids, ids[1:], ids[2:], ids[3:])))
    model = TfidfVectorizer(analyzer=analyzer, min_df=2, max_df=1.0, smooth_idf=True, norm="l2")
    fit = lambda: (model, model.fit_transform(texts))
    transform = lambda v: v.transform(texts)
    features = lambda v: len(v.vocabulary_)
base = rss_mb()
t = time.perf_counter()
vectorizer, _ = fit()
fit_s = time.perf_counter() - t
fit_peak = rss_mb()
t = time.perf_counter()
transform(vectorizer)
transform_s = time.perf_counter() - t
print(json.dumps({"fit": fit_s, "transform": transform_s, "base_mb": base, "fit_peak_mb": fit_peak,
                  "features": features(vectorizer)}))
"""


def measure(side: str, n: int, threads: int | None, repeat: int) -> dict:
    env = dict(os.environ)
    if threads is not None:
        env["VORNIK_NUM_THREADS"] = str(threads)
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", CHILD, str(HERE), side, str(n)], env=env,
                             capture_output=True, text=True, check=True)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    median = {k: statistics.median(r[k] for r in runs) for k in ("fit", "transform")}
    median.update({k: max(r[k] for r in runs) for k in ("base_mb", "fit_peak_mb")})
    median["features"] = runs[0]["features"]
    return median


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-scaling", action="store_true")
    ap.add_argument("--no-sklearn", action="store_true")
    args = ap.parse_args()
    sys.path.insert(0, str(HERE))
    import corpus  # noqa: E402

    cores = len(os.sched_getaffinity(0))
    full = min(cores, 8)
    sample = corpus.texts(args.docs, seed=3)
    print(f"corpus: {args.docs} paragraph texts cut from {corpus.describe(corpus.documents())}; "
          f"{sum(len(t.encode()) for t in sample) / 1e6:.1f} MB in this sample")
    print(f"CPUs available: {cores}; full pool = {full} threads; median of {args.repeat} runs")
    print("load average before: {:.1f} {:.1f} {:.1f} (other processes share these cores)\n".format(*os.getloadavg()))

    one = measure("native", args.docs, 1, args.repeat)
    many = measure("native", args.docs, full, args.repeat)
    print(f"{'':28}{'fit_transform':>14}{'transform':>11}{'peak RSS':>11}{'features':>10}")

    def row(name, m):
        print(f"{name:28}{m['fit']:13.2f}s{m['transform']:10.2f}s{m['fit_peak_mb'] - m['base_mb']:8.0f} MB"
              f"{m['features']:10d}")

    row("native, 1 thread", one)
    row(f"native, {full} threads", many)
    if not args.no_sklearn:
        sk = measure("sklearn", args.docs, None, args.repeat)
        row("scikit-learn + tiktoken", sk)
        print()
        print(f"scikit-learn / native(1 thread):  fit {sk['fit'] / one['fit']:.2f}x (want >= 5)   "
              f"transform {sk['transform'] / one['transform']:.2f}x   (want >= 3)")
        print(f"scikit-learn / native({full} threads): fit {sk['fit'] / many['fit']:.2f}x (want >= 25)")
        sk_peak = sk['fit_peak_mb'] - sk['base_mb']
        for name, m in (("1 thread", one), (f"{full} threads", many)):
            peak = m['fit_peak_mb'] - m['base_mb']
            print(f"peak RSS added by the fit, native {name}: {peak:.0f} MB vs scikit-learn {sk_peak:.0f} MB "
                  f"(ratio {peak / sk_peak:.2f}, want <= 0.60)")
    print(f"native 1 thread / {full} threads: fit {one['fit'] / many['fit']:.2f}x   "
          f"transform {one['transform'] / many['transform']:.2f}x   (want >= {0.6 * full:.1f})")

    print("load average now: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
    if not args.no_scaling:
        print("\nscaling of the fit, full pool (native only):")
        previous = None
        for n in (25_000, 100_000, 400_000):
            m = measure("native", n, full, args.repeat)
            peak = m['fit_peak_mb'] - m['base_mb']
            note = ""
            if previous:
                note = (f"   time x{m['fit'] / previous[0]:.2f}, peak x{peak / previous[1]:.2f} "
                        f"for 4x the documents (want <= 4.5)")
            print(f"  {n:>7} docs: {m['fit']:6.2f}s {peak:7.0f} MB{note}")
            previous = (m["fit"], peak)


if __name__ == "__main__":
    main()
