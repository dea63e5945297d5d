"""Saving and loading fitted vectorizers, side by side with the alternatives.

Two fitted NativeTfidfVectorizers from the bench corpus (min_df 2): a JSON-sized
one of about a million vocabulary entries and an archive-sized one of a few
million. Against each:

- JSON: `to_json`/`from_json` vs orjson (the fastest JSON library on PyPI)
  dumping the same data as Python lists and parsing the same text into Python
  objects; `save` to ".json" vs `to_json` plus a plain `open().write()`.
- Archive: `to_bytes`/`from_bytes`/`save`/`load` of ".zarc" vs copying the same
  number of bytes (`bytes(memoryview)`), writing them with `open().write()`,
  `from_json` of the same vectorizer, and `pickle`/`joblib` of a scikit-learn
  TfidfVectorizer fitted on the same documents (tiktoken n-gram analyzer), as
  scikit-learn users keep models today. The older ".bin" form is loaded too.

Timings are medians of --repeat runs in one process, each side in turn; the
machine may be shared, so read the ratios.

    python bench/bench_persistence.py [--json-docs 12000] [--archive-docs 40000] [--repeat 5] [--no-sklearn]

Needs orjson and joblib (pip install orjson joblib).
"""
from __future__ import annotations

import argparse
import gc
import os
import pickle
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import corpus  # noqa: E402
from legacy_form_reference import legacy_bytes  # noqa: E402

import _vornik_preprocessing_native_bindings as native  # noqa: E402

_encoding = None


def analyzer(text):
    """The 2-, 3- and 4-grams of the text's o200k_base token IDs (module level, so pickle finds it)."""
    global _encoding
    if _encoding is None:
        import o200k_reference

        _encoding = o200k_reference.encoding(o200k_reference.vocabulary_path())
    ids = _encoding.encode_ordinary(text)
    return list(zip(ids, ids[1:])) + list(zip(ids, ids[1:], ids[2:])) + list(zip(ids, ids[1:], ids[2:], ids[3:]))


def median_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
        del result
    return statistics.median(times)


def row(name, seconds, peer_name=None, peer_seconds=None, note=""):
    line = f"  {name:<34} {seconds * 1000:10.1f} ms"
    if peer_name is not None:
        line += f"   vs {peer_name:<30} {peer_seconds * 1000:10.1f} ms   ratio {peer_seconds / seconds:6.2f}x"
    print(line + (f"   {note}" if note else ""), flush=True)


def fit(docs):
    texts = corpus.texts(docs, seed=7)
    t0 = time.perf_counter()
    v = native.NativeTfidfVectorizer(texts, native.NativeVectorizerParams(2.0, 1.0, False))
    print(f"fitted {docs} documents in {time.perf_counter() - t0:.1f} s: {v.num_features:,} entries", flush=True)
    return texts, v


def verify_round_trips(texts, v):
    """Before anything is timed: every form reads back as the same vectorizer."""
    text, data = v.to_json(), v.to_bytes()
    from_json = native.NativeTfidfVectorizer.from_json(text)
    from_bytes = native.NativeTfidfVectorizer.from_bytes(data)
    assert from_json.to_json() == text, "to_json(from_json(s)) differs from s"
    assert from_bytes.to_bytes() == data, "to_bytes(from_bytes(b)) differs from b"
    assert native.NativeTfidfVectorizer.from_bytes(from_json.to_bytes()).to_json() == text, "JSON -> archive -> JSON"
    sample = texts[:: max(1, len(texts) // 2000)]
    expected = v.transform(sample)
    for loaded in (from_json, from_bytes):
        got = loaded.transform(sample)
        assert got[0] == expected[0] and all(a.tobytes() == b.tobytes() for a, b in zip(got[1:], expected[1:]))
    print(f"  round trips verified: JSON, archive, JSON -> archive -> JSON; transform of {len(sample)} texts")


def bench_json(v, repeat, tmp):
    import orjson

    print(f"\nJSON form, {v.num_features:,} entries")
    text = v.to_json()
    data = orjson.loads(text)
    print(f"  text: {len(text) / 1e6:.1f} MB")
    ours = median_seconds(lambda: native.NativeTfidfVectorizer.from_json(text), repeat)
    peer = median_seconds(lambda: orjson.loads(text), repeat)
    row("from_json", ours, "orjson.loads", peer)
    ours = median_seconds(v.to_json, repeat)
    peer = median_seconds(lambda: orjson.dumps(data), repeat)
    row("to_json", ours, "orjson.dumps (lists)", peer)
    path = os.path.join(tmp, "m.json")
    plain = os.path.join(tmp, "plain.json")

    def to_json_and_write():
        s = v.to_json()
        with open(plain, "w", encoding="utf-8") as f:
            f.write(s)

    ours = median_seconds(lambda: v.save(path), repeat)
    peer = median_seconds(to_json_and_write, repeat)
    row("save .json", ours, "to_json + open().write()", peer)
    ours = median_seconds(lambda: native.NativeTfidfVectorizer.load(path), repeat)
    row("load .json", ours, note=f"file {os.path.getsize(path) / 1e6:.1f} MB")


def bench_archive(v, repeat, tmp):
    print(f"\nArchive form, {v.num_features:,} entries")
    data = v.to_bytes()
    per_entry = (len(data) - 4 * v.num_features) / max(v.num_features, 1)
    print(f"  archive: {len(data) / 1e6:.1f} MB, {per_entry:.1f} bytes per entry besides its weight")
    text = v.to_json()
    from_bytes = median_seconds(lambda: native.NativeTfidfVectorizer.from_bytes(data), repeat)
    from_json = median_seconds(lambda: native.NativeTfidfVectorizer.from_json(text), repeat)
    row("from_bytes", from_bytes, "from_json (same vectorizer)", from_json)
    row("to_bytes", median_seconds(v.to_bytes, repeat), "bytes(memoryview(b))",
        median_seconds(lambda: bytes(memoryview(data)), repeat))
    path = os.path.join(tmp, "m.zarc")
    plain = os.path.join(tmp, "plain.bin")

    def write_plain():
        with open(plain, "wb") as f:
            f.write(data)

    counter = iter(range(10**9))

    def write_new():
        with open(os.path.join(tmp, f"plain-{next(counter)}.bin"), "wb") as f:
            f.write(data)

    save = median_seconds(lambda: v.save(path), repeat)
    row("save .zarc", save, "open().write() of the bytes", median_seconds(write_plain, repeat))
    # save always writes a new file (then renames it over the old one), which
    # costs more than rewriting an existing file in place on most file systems.
    row("save .zarc", save, "open().write() to a new file", median_seconds(write_new, repeat))
    load_zarc = median_seconds(lambda: native.NativeTfidfVectorizer.load(path), repeat)
    row("load .zarc", load_zarc)
    legacy = os.path.join(tmp, "m.bin")
    with open(legacy, "wb") as f:
        f.write(legacy_bytes(text))
    assert native.NativeTfidfVectorizer.load(legacy).to_json() == text, "the .bin form reads back differently"
    row("load .bin", median_seconds(lambda: native.NativeTfidfVectorizer.load(legacy), repeat),
        note=f"file {os.path.getsize(legacy) / 1e6:.1f} MB")
    return from_bytes, load_zarc


def bench_sklearn(texts, v, repeat, tmp, from_bytes, load_zarc, json_seconds):
    import joblib
    from sklearn.feature_extraction.text import TfidfVectorizer

    print(f"\nscikit-learn TfidfVectorizer on the same {len(texts)} documents (min_df 2, tiktoken n-grams)")
    model = TfidfVectorizer(analyzer=analyzer, min_df=2, max_df=1.0, smooth_idf=True, norm="l2")
    t0 = time.perf_counter()
    model.fit(texts)
    print(f"  fitted in {time.perf_counter() - t0:.1f} s: {len(model.vocabulary_):,} entries", flush=True)
    blob = pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    path = os.path.join(tmp, "model.joblib")
    dump = median_seconds(lambda: joblib.dump(model, path), repeat)
    load = median_seconds(lambda: joblib.load(path), repeat)
    dumps = median_seconds(lambda: pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL), repeat)
    loads = median_seconds(lambda: pickle.loads(blob), repeat)
    zarc = os.path.join(tmp, "m.zarc")
    jpath = os.path.join(tmp, "m2.json")
    v.save(jpath)
    print(f"  {'form':<26} {'save ms':>10} {'load ms':>10} {'size MB':>9}")
    print(f"  {'joblib':<26} {dump * 1000:10.1f} {load * 1000:10.1f} {os.path.getsize(path) / 1e6:9.1f}")
    print(f"  {'pickle (bytes)':<26} {dumps * 1000:10.1f} {loads * 1000:10.1f} {len(blob) / 1e6:9.1f}")
    print(f"  {'native .zarc':<26} {median_seconds(lambda: v.save(zarc), repeat) * 1000:10.1f} "
          f"{load_zarc * 1000:10.1f} {os.path.getsize(zarc) / 1e6:9.1f}")
    print(f"  {'native .json':<26} {median_seconds(lambda: v.save(jpath), repeat) * 1000:10.1f} "
          f"{json_seconds * 1000:10.1f} {os.path.getsize(jpath) / 1e6:9.1f}")
    row("from_bytes", from_bytes, "pickle.loads (scikit-learn)", loads)
    row("load .zarc", load_zarc, "joblib.load (scikit-learn)", load)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json-docs", type=int, default=12000)
    parser.add_argument("--archive-docs", type=int, default=40000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-sklearn", action="store_true")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        small_texts, small = fit(args.json_docs)
        verify_round_trips(small_texts, small)
        bench_json(small, args.repeat, tmp)
        del small
        gc.collect()
        texts, big = fit(args.archive_docs)
        verify_round_trips(texts, big)
        from_bytes, load_zarc = bench_archive(big, args.repeat, tmp)
        if not args.no_sklearn:
            text = big.to_json()
            json_seconds = median_seconds(lambda: native.NativeTfidfVectorizer.from_json(text), args.repeat)
            del text
            bench_sklearn(texts, big, args.repeat, tmp, from_bytes, load_zarc, json_seconds)


if __name__ == "__main__":
    main()
