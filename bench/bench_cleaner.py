"""Text cleaner benchmarks, side by side in one run, printed as ratios.

1. Throughput: NativeTextCleaner.clean in a loop vs the Python reference
   (tests/python/cleaner_reference.py, the `regex` module) over the same
   news-like and abstract-like documents, in each mode.
2. clean_batch on the worker pool vs the single-threaded clean loop.
3. Hostile input: for each shape, the time at size n and 4n (a linear cleaner
   gives about 4; a backtracking engine about 16). The reference is timed on
   smaller sizes for contrast.

Usage: PYTHONPATH=build python bench/bench_cleaner.py [--quick]
"""
import os
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "python")]

import _vornik_preprocessing_native_bindings as native  # noqa: E402
import cleaner_reference  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 5


def prose_paragraphs(n, seed):
    """Real English prose when bench/corpus.py can gather it, else a fixed text."""
    try:
        import corpus
        paragraphs = [p for p in corpus.texts(n * 4, seed) if p.isascii() and len(p) > 200 and "def " not in p]
        if len(paragraphs) >= n // 4:
            return paragraphs
    except Exception as e:  # noqa: BLE001 - the corpus is optional
        print(f"(corpus unavailable: {e}; using built-in prose)")
    base = ("The committee met on Tuesday to discuss the budget, which has grown by 4.2 percent "
            "since last year. Officials said the new plan would cut costs while keeping services "
            "open, although critics argue that the numbers do not add up. ")
    return [base * (1 + i % 5) for i in range(50)]


CITIES = ["WASHINGTON", "NEW YORK", "LONDON", "PARIS", "SAN FRANCISCO", "CHICAGO", "TOKYO", "BERLIN"]
STATES = ["Calif.", "N.Y.", "Tex.", "Ill.", "Mass."]
WIRES = ["(AP)", "(Reuters)", "(AFP)", "(Bloomberg)"]
ENTITIES = ["&amp;", "&quot;", "&#39;", "&nbsp;", "&lt;", "&gt;", "&#8217;", "&#169;"]
TAGS = [("<p>", "</p>"), ("<b>", "</b>"), ("<em>", "</em>"), ("", "<br/>"), ("<span>", "</span>")]
LABELS = ["BACKGROUND: ", "METHODS: ", "RESULTS: ", "CONCLUSIONS: "]
OPENINGS = ["This study examines", "This paper presents", "This work describes", "This research shows"]


def decorate(paragraph, rng):
    words = paragraph.split(" ")
    for _ in range(max(1, len(words) // 40)):
        i = rng.randrange(len(words))
        words[i] = words[i] + rng.choice(ENTITIES + [f"[{rng.randint(1, 40)}]", "  ", "\u2019"])
    text = " ".join(words)
    if rng.random() < 0.4:
        open_tag, close_tag = rng.choice(TAGS)
        text = open_tag + text + close_tag
    return text


def news(rng, prose):
    head = rng.choice(CITIES) + (", " + rng.choice(STATES) if rng.random() < 0.4 else "")
    parts = [head + " " + rng.choice(WIRES) + " \u2014 "]
    for _ in range(rng.randint(3, 7)):
        parts.append(decorate(rng.choice(prose), rng))
        if rng.random() < 0.15:
            parts.append(f" The vote is set for {rng.randint(1, 12)}:{rng.randint(0, 59):02d} PM EST.")
        parts.append("\n\n")
    return "".join(parts)


def abstract(rng, prose):
    parts = [rng.choice(OPENINGS) + " "]
    for label in LABELS:
        parts.append(label + decorate(rng.choice(prose), rng) + "\n")
    return "".join(parts)


def documents(n, seed=7):
    rng = random.Random(seed)
    prose = prose_paragraphs(n, seed)
    return [(news if i % 2 else abstract)(rng, prose) for i in range(n)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_time(fn, repeats=REPEATS):
    return statistics.median(timed(fn) for _ in range(repeats))


def throughput(docs):
    print("\n== throughput: clean() in a loop vs the Python reference (same texts) ==")
    mb = sum(len(d.encode()) for d in docs) / 1e6
    print(f"{len(docs)} documents, {mb:.1f} MB")
    for mode in ("Training", "Inference"):
        cleaner = native.NativeTextCleaner(getattr(native.NativeCleaningMode, mode))
        training = mode == "Training"
        assert [cleaner.clean(d) for d in docs[:200]] == [cleaner_reference.clean(d, training) for d in docs[:200]]
        native_times, ref_times = [], []
        for _ in range(REPEATS):  # interleaved, so both see the same machine load
            native_times.append(timed(lambda: [cleaner.clean(d) for d in docs]))
            ref_times.append(timed(lambda: [cleaner_reference.clean(d, training) for d in docs]))
        n, r = statistics.median(native_times), statistics.median(ref_times)
        print(f"{mode:9s}  native {mb / n:8.1f} MB/s   reference {mb / r:6.2f} MB/s   ratio {r / n:6.1f}x")


def batch_scaling(docs):
    print("\n== clean_batch (worker pool) vs clean() loop ==")
    cores = min(len(os.sched_getaffinity(0)), 8)
    print("load average before: %.1f %.1f %.1f (other processes share these cores)" % os.getloadavg())
    texts = docs * max(1, 20000 // len(docs))
    for mode in ("Training", "Inference"):
        cleaner = native.NativeTextCleaner(getattr(native.NativeCleaningMode, mode))
        loop_times, batch_times = [], []
        for _ in range(REPEATS):
            loop_times.append(timed(lambda: [cleaner.clean(t) for t in texts]))
            batch_times.append(timed(lambda: cleaner.clean_batch(texts)))
        speedup = statistics.median(loop_times) / statistics.median(batch_times)
        print(f"{mode:9s}  {len(texts)} texts  speedup {speedup:5.2f}x on {cores} cores "
              f"= {speedup / cores:4.2f} x cores")


SCALING_CHILD = """
import statistics, sys, time
sys.path[:0] = {paths!r}
import _vornik_preprocessing_native_bindings as native
import bench_cleaner
texts = bench_cleaner.documents({n}) * 10
cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
cleaner.clean_batch(texts[:100])
times = []
for _ in range(5):
    start = time.perf_counter(); cleaner.clean_batch(texts); times.append(time.perf_counter() - start)
print(min(times))
"""


def thread_scaling():
    # The pool size is fixed per process, so each thread count runs in a child.
    import subprocess
    print("\n== clean_batch by pool size (Training; best of 5; a busy machine flattens the curve) ==")
    code = SCALING_CHILD.format(paths=sys.path[:4] + [p for p in sys.path if p.endswith("build")],
                                n=300 if QUICK else 1000)
    base = None
    for threads in (1, 2, 4, 8):
        env = dict(os.environ, VORNIK_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        t = float(out.stdout.strip())
        base = base or t
        print(f"  {threads} threads: {t * 1e3:7.1f} ms   speedup {base / t:4.2f}x = {base / t / threads:4.2f} x threads")


HOSTILE = {
    "spaces then digits, no ]": lambda n: " " * n + "123",
    "capital-letter run": lambda n: "x " + "A" * n,
    "capitals and line feeds": lambda n: "x" + "\nAB" * (n // 3),
    "capitals and spaces after line feed": lambda n: "x\nA" + "B " * (n // 2),
    "[ and digits": lambda n: "[1" * (n // 2),
    "digits then ]": lambda n: "1" * n + "]",
    "line-feed run": lambda n: "\n" * n + "x",
    "line feeds and spaces": lambda n: "\n " * (n // 2) + "SUMMARY",
    "spaces before (": lambda n: " " * n + "(ab)",
    "spaces then at": lambda n: " " * n + "at 1",
    "spaces then zone": lambda n: "x" + "\u3000" * n + "ESTx",
    "dashes after capitals": lambda n: "aAB" + " -" * (n // 2),
    "ampersands": lambda n: "&" * n,
    "periods and spaces": lambda n: ". " * (n // 2) + "History",
}


def per_call(fn, size):
    """Best time of one call: repeated enough to take about 30 ms, best of five."""
    fn()
    k = max(1, int(0.03 / max(timed(fn), 1e-6)))
    return min(timed(lambda: [fn() for _ in range(k)]) / k for _ in range(5))


def hostile():
    print("\n== hostile input: time(4n) / time(n); linear is about 4, at most 6 allowed ==")
    n = 100_000 if QUICK else 1_000_000
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
    worst = 0.0
    for name, make in HOSTILE.items():
        small, large = make(n), make(4 * n)
        t1 = per_call(lambda: cleaner.clean(small), n)
        t4 = per_call(lambda: cleaner.clean(large), 4 * n)
        worst = max(worst, t4 / t1)
        print(f"  {name:38s} n={n}: {t1 * 1e3:7.2f} ms   4n: {t4 * 1e3:7.2f} ms   ratio {t4 / t1:4.1f}")
    print(f"  worst ratio {worst:.1f}")
    print("  reference on the same shapes, n=2000 vs 8000 (for contrast):")
    for name in ("spaces then digits, no ]", "capitals and line feeds", "line-feed run", "spaces before ("):
        small, large = HOSTILE[name](2000), HOSTILE[name](8000)
        t1 = median_time(lambda: cleaner_reference.clean(small, True), 3)
        t4 = median_time(lambda: cleaner_reference.clean(large, True), 3)
        print(f"  {name:38s} ratio {t4 / t1:5.1f}")


def main():
    docs = documents(600 if QUICK else 2000)
    throughput(docs)
    batch_scaling(docs)
    thread_scaling()
    hostile()


if __name__ == "__main__":
    main()
