"""Two builds of the module side by side on the workloads of the other benchmarks.

Each workload runs in a fresh interpreter per build and round, the builds
alternating within a round, so both see the same machine; the table gives the
median time of each build and the ratio B / A (above 1: B is slower).

  tokenize per text   tokenize([doc]) for each corpus document, one thread
  tokenize batch      one tokenize call on 100,000 paragraph-sized texts, pool
  clean (mode)        NativeTextCleaner.clean on each corpus document
  clean_batch         one clean_batch call on the paragraphs, pool
  fit_transform       NativeTfidfVectorizer.fit_transform on 50,000 paragraphs
  transform           transform of the same paragraphs with that vectorizer
  chunk_batch         NativeTokenChunker.chunk_batch on the batch's token lists

Run: python bench/compare_builds.py DIR_A DIR_B [--rounds N] [--quick]
where each DIR holds a built _vornik_preprocessing_native_bindings module.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

WORKER = r"""
import json, sys, time
sys.path.insert(0, {here!r})
import corpus
import _vornik_preprocessing_native_bindings as native
quick = {quick!r}
docs = corpus.documents(max_bytes=6_000_000 if quick else 20_000_000)
texts = corpus.texts(20_000 if quick else 100_000, seed=1)
fit_texts = texts[: 10_000 if quick else 50_000]
native.tokenize(["warm up"])
def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start
name = {name!r}
if name == "tokenize per text":
    seconds = timed(lambda: [native.tokenize([d]) for d in docs])
elif name == "tokenize batch":
    seconds = timed(lambda: native.tokenize(texts))
elif name.startswith("clean "):
    mode = native.NativeCleaningMode.Inference if name.endswith("inference") else native.NativeCleaningMode.Training
    cleaner = native.NativeTextCleaner(mode)
    seconds = timed(lambda: [cleaner.clean(d) for d in docs])
elif name == "clean_batch training":
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
    seconds = timed(lambda: cleaner.clean_batch(texts))
elif name == "fit_transform":
    params = native.NativeVectorizerParams(2.0, 1.0, False)
    seconds = timed(lambda: native.NativeTfidfVectorizer.fit_transform(fit_texts, params))
elif name == "transform":
    params = native.NativeVectorizerParams(2.0, 1.0, False)
    vectorizer, _ = native.NativeTfidfVectorizer.fit_transform(fit_texts, params)
    seconds = timed(lambda: vectorizer.transform(fit_texts))
elif name == "chunk_batch":
    tokens = native.tokenize(texts)
    chunker = native.NativeTokenChunker()
    seconds = timed(lambda: chunker.chunk_batch(tokens))
print(json.dumps(seconds))
"""

WORKLOADS = ["tokenize per text", "tokenize batch", "clean inference", "clean training", "clean_batch training",
             "fit_transform", "transform", "chunk_batch"]


def run(module_dir: str, name: str, quick: bool) -> float:
    env = dict(os.environ, PYTHONPATH=module_dir, NO_COLOR="1")
    code = WORKER.format(here=str(HERE), quick=quick, name=name)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", nargs="*", default=WORKLOADS)
    args = ap.parse_args()
    print(f"A = {args.a}\nB = {args.b}\n{args.rounds} rounds, medians\n")
    print(f"{'workload':<20} {'A (s)':>9} {'B (s)':>9} {'B / A':>7}")
    for name in args.only:
        times = {"a": [], "b": []}
        for r in range(args.rounds):
            order = ("a", "b") if r % 2 == 0 else ("b", "a")
            for side in order:
                times[side].append(run(getattr(args, side), name, args.quick))
        a, b = statistics.median(times["a"]), statistics.median(times["b"])
        print(f"{name:<20} {a:9.3f} {b:9.3f} {b / a:7.3f}", flush=True)


if __name__ == "__main__":
    main()
