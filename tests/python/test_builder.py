"""NativeTfidfVectorizerBuilder: batch-by-batch fitting equals one-pass fitting,
its states and errors, the borrow rules under real threads, and its memory."""
from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

from gil_probe import counter_advance_during, needs_gil

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import corpus  # noqa: E402

MODULE = "_vornik_preprocessing_native_bindings"
NO_DOCS = "TfidfVectorizerBuilder: no documents processed, call partial_fit at least once"
FINALIZED_FIT = "Builder has been finalized. Create a new TfidfVectorizerBuilder to process more data."
FINALIZED_TWICE = "Builder has already been finalized. Each builder can only be finalized once."
MIN_DF = "min_df must be positive (proportion in (0.0, 1.0) or absolute count >= 1.0)"
MAX_DF = "max_df must be positive (proportion in (0.0, 1.0] or absolute count > 1.0)"


def params(native, min_df=1.0, max_df=1.0, sublinear=False):
    return native.NativeVectorizerParams(min_df, max_df, sublinear)


def idf_text(vectorizer) -> str:
    """The IDF list of the vectorizer's debug text, in column order, each weight
    in its shortest round-trip digits: equal texts mean equal bits."""
    text = str(vectorizer)
    return text[text.rindex("idf: ["):]


def same_columns(a, b) -> bool:
    """Same n-gram keys in the same columns (read from the debug text; the
    vocabulary property merges keys that decode alike)."""
    pattern = r"NgramKey\(\s*(\d+),\s*\): (\d+)"
    return sorted(re.findall(pattern, str(a))) == sorted(re.findall(pattern, str(b)))


# --- differential: any split equals the one-pass fit, pool sizes 1 and N ----------

SETTINGS = [  # (min_df, max_df, sublinear_tf)
    (1.0, 1.0, False),
    (2.0, 0.5, True),
    (0.001, 0.95, False),
    (3.0, 400.0, True),
    (0.0005, 2000.0, False),
]

SPLIT_SCRIPT = textwrap.dedent(r"""
    import hashlib, json, random, re, sys
    import numpy as np
    import _vornik_preprocessing_native_bindings as native
    texts = json.load(open(sys.argv[1]))
    rng = random.Random(int(sys.argv[3]))
    def digest(*arrays):
        h = hashlib.sha256()
        for a in arrays:
            h.update(np.ascontiguousarray(a).tobytes())
        return h.hexdigest()
    def columns_and_idf(v):
        # The debug text lists every (key, column) of the vocabulary (in the
        # map's own order) and the IDF weights in column order, each in its
        # shortest round-trip digits.
        s = str(v)
        pairs = sorted((int(k), int(c)) for k, c in re.findall(r"NgramKey\(\s*(\d+),\s*\): (\d+)", s))
        assert [c for _, c in pairs] == list(range(len(pairs))), "columns not in key order"
        return (hashlib.sha256(repr(pairs).encode()).hexdigest(),
                hashlib.sha256(s[s.rindex("idf: ["):].encode()).hexdigest())
    out = []
    for lo, hi, sub in json.loads(sys.argv[2]):
        p = native.NativeVectorizerParams(lo, hi, sub)
        batches = rng.randint(1, 50)
        cuts = sorted(rng.randint(0, len(texts)) for _ in range(batches - 1))
        bounds = list(zip([0] + cuts, cuts + [len(texts)]))
        builder = native.NativeTfidfVectorizerBuilder(p)
        for a, b in bounds:
            builder.partial_fit(texts[a:b])
        total, raw = builder.total_docs, builder.raw_vocab_size
        built = builder.finalize()
        one = native.NativeTfidfVectorizer(texts, p)
        sample = texts[::7] + ["", "x"]
        s1, *m1 = built.transform(sample)
        s2, *m2 = one.transform(sample)
        out.append({
            "batches": len(bounds), "total_docs": total, "raw_vocab_size": raw,
            "features": [built.num_features, one.num_features],
            "columns_idf": [columns_and_idf(built), columns_and_idf(one)],
            "shape": [list(s1), list(s2)],
            "matrix": [digest(*m1), digest(*m2)],
        })
    json.dump(out, open(sys.argv[4], "w"))
""")


@pytest.fixture(scope="module")
def split_runs(tmp_path_factory):
    """Per pool size (one thread, every CPU): builder vs one-pass for each
    setting, each setting split at random into 1 to 50 batches."""
    texts = corpus.texts(20000, seed=5)
    work = tmp_path_factory.mktemp("split")
    (work / "texts.json").write_text(json.dumps(texts))
    (work / "run.py").write_text(SPLIT_SCRIPT)
    runs = {}
    for threads, seed in ((1, 101), (os.cpu_count(), 202)):
        out = work / f"out{threads}.json"
        env = dict(os.environ, VORNIK_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, str(work / "run.py"), str(work / "texts.json"), json.dumps(SETTINGS),
                        str(seed), str(out)], env=env, check=True, timeout=900)
        runs[threads] = json.loads(out.read_text())
    return texts, runs


@pytest.mark.parametrize("setting", range(len(SETTINGS)))
def test_any_split_equals_one_pass_fit(setting, split_runs):
    texts, runs = split_runs
    results = [run[setting] for run in runs.values()]
    for r in results:
        assert r["total_docs"] == len(texts)
        assert r["features"][0] == r["features"][1]
        assert r["columns_idf"][0][0] == r["columns_idf"][1][0]  # same keys in the same columns
        assert r["columns_idf"][0][1] == r["columns_idf"][1][1]  # every weight, bit for bit
        assert r["shape"][0] == r["shape"][1]
        assert r["matrix"][0] == r["matrix"][1]
    # Pool sizes 1 and N, with different splits, agree with each other too.
    assert len({(r["raw_vocab_size"], r["features"][0], tuple(r["columns_idf"][0]), r["matrix"][0])
                for r in results}) == 1
    if setting == 0:
        assert results[0]["features"][0] > 100_000  # no thresholds: every n-gram is a column


# --- states and errors -------------------------------------------------------------

def test_new_builder_and_state_changes(native):
    b = native.NativeTfidfVectorizerBuilder(params(native))
    assert (b.total_docs, b.raw_vocab_size) == (0, 0)
    assert repr(b) == str(b) == "NativeTfidfVectorizerBuilder(total_docs=0, raw_vocab_size=0)"
    assert b.partial_fit([]) is None
    assert repr(b) == "NativeTfidfVectorizerBuilder(total_docs=0, raw_vocab_size=0)"
    assert b.partial_fit(["", "a"]) is None  # documents without n-grams
    assert (b.total_docs, b.raw_vocab_size) == (2, 0)
    b.partial_fit(("ab ab ab ab ab ab",))  # a tuple works; repeats count once
    raw = b.raw_vocab_size
    assert b.total_docs == 3 and raw > 0
    assert repr(b) == f"NativeTfidfVectorizerBuilder(total_docs=3, raw_vocab_size={raw})"
    v = b.finalize()
    assert type(v) is native.NativeTfidfVectorizer and v.num_features == raw
    assert repr(b) == str(b) == "NativeTfidfVectorizerBuilder(finalized)"
    assert (b.total_docs, b.raw_vocab_size) == (0, 0)
    for call, message in [(lambda: b.partial_fit(["more"]), FINALIZED_FIT), (b.finalize, FINALIZED_TWICE),
                          (lambda: b.partial_fit([]), FINALIZED_FIT)]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message and type(info.value) is RuntimeError
    # The vectorizer does not depend on the builder object.
    del b
    assert v.transform(["ab ab"])[0] == (1, v.num_features)


@pytest.mark.parametrize("feed", [[], [[]], [[], []]])
def test_finalize_without_documents(native, feed):
    b = native.NativeTfidfVectorizerBuilder(params(native))
    for batch in feed:
        b.partial_fit(batch)
    with pytest.raises(RuntimeError) as info:
        b.finalize()
    assert str(info.value) == NO_DOCS and type(info.value) is RuntimeError
    # Finalized all the same.
    assert repr(b) == "NativeTfidfVectorizerBuilder(finalized)" and b.total_docs == 0
    with pytest.raises(RuntimeError, match="^Builder has already been finalized"):
        b.finalize()
    with pytest.raises(RuntimeError, match="^Builder has been finalized"):
        b.partial_fit(["a b c"])


THRESHOLDS = [
    # (min_df, max_df, texts, features): shared n-grams are in both documents
    (1.0, 0.5, ["one two three", "one two three four"], "unshared"),  # max_df 0.5 of 2 is 1
    (1.0, 1.0, ["one two three", "one two three four"], "all"),
    (2.0, 1.0, ["one two three", "one two three four"], "shared"),
    (3.0, 1.0, ["one two three", "one two three four"], "none"),  # absolute 3 of 2 documents
    (2.0, 1.5, ["one two three", "one two three four"], "none"),  # 1.5 is absolute 1 < 2
    (float("inf"), float("inf"), ["one two three", "one two three four"], "none"),
    (1e-30, float("inf"), ["one two three", "one two three four"], "all"),
]


@pytest.mark.parametrize("case", range(len(THRESHOLDS)))
def test_thresholds_over_all_batches(native, case):
    min_df, max_df, texts, expected = THRESHOLDS[case]
    b = native.NativeTfidfVectorizerBuilder(params(native, min_df, max_df))
    for t in texts:
        b.partial_fit([t])
    v = b.finalize()
    one = native.NativeTfidfVectorizer(texts, params(native, min_df, max_df))
    assert same_columns(v, one) and idf_text(v) == idf_text(one)
    # The first text's 3 n-grams are all in the second, which has 3 more.
    assert [len(t) for t in native.tokenize(texts)] == [3, 4]
    assert v.num_features == {"none": 0, "all": 6, "shared": 3, "unshared": 3}[expected]
    assert v.transform(texts)[0] == (2, v.num_features)


CONSTRUCTOR_ERRORS = [
    (lambda n: n.NativeTfidfVectorizerBuilder(), TypeError,
     "NativeTfidfVectorizerBuilder.__new__() missing 1 required positional argument: 'params'"),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n), 1), TypeError,
     "NativeTfidfVectorizerBuilder.__new__() takes 1 positional arguments but 2 were given"),
    (lambda n: n.NativeTfidfVectorizerBuilder(param=params(n)), TypeError,
     "NativeTfidfVectorizerBuilder.__new__() got an unexpected keyword argument 'param'"),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n), params=params(n)), TypeError,
     "NativeTfidfVectorizerBuilder.__new__() got multiple values for argument 'params'"),
    (lambda n: n.NativeTfidfVectorizerBuilder(None), TypeError,
     "argument 'params': 'None' is not an instance of 'NativeVectorizerParams'"),
    (lambda n: n.NativeTfidfVectorizerBuilder({"min_df": 1.0}), TypeError,
     "argument 'params': 'dict' object is not an instance of 'NativeVectorizerParams'"),
    (lambda n: n.NativeTfidfVectorizerBuilder(n.NativeTfidfVectorizerBuilder(params(n))), TypeError,
     "argument 'params': 'NativeTfidfVectorizerBuilder' object is not an instance of 'NativeVectorizerParams'"),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n, 0.0)), ValueError, MIN_DF),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n, -0.0)), ValueError, MIN_DF),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n, float("nan"))), ValueError, MIN_DF),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n, 0.5, 0.0)), ValueError, MAX_DF),
    (lambda n: n.NativeTfidfVectorizerBuilder(params(n, -1.0, -1.0)), ValueError, MIN_DF),  # min_df first
]


@pytest.mark.parametrize("case", range(len(CONSTRUCTOR_ERRORS)))
def test_constructor_errors(native, case):
    call, exc, message = CONSTRUCTOR_ERRORS[case]
    with pytest.raises(exc) as info:
        call(native)
    assert str(info.value) == message and type(info.value) is exc


class Lying:
    """A sequence whose length is a lie."""

    def __len__(self):
        return 2**60

    def __getitem__(self, i):
        if i < 3:
            return "some words here"
        raise IndexError


PARTIAL_FIT_ERRORS = [
    (lambda b: b.partial_fit(), TypeError,
     "NativeTfidfVectorizerBuilder.partial_fit() missing 1 required positional argument: 'texts'"),
    (lambda b: b.partial_fit(["a"], ["b"]), TypeError,
     "NativeTfidfVectorizerBuilder.partial_fit() takes 1 positional arguments but 2 were given"),
    (lambda b: b.partial_fit(text=["a"]), TypeError,
     "NativeTfidfVectorizerBuilder.partial_fit() got an unexpected keyword argument 'text'"),
    (lambda b: b.partial_fit("abc"), TypeError, "argument 'texts': Can't extract `str` to `Vec`"),
    (lambda b: b.partial_fit(["a", 3]), TypeError, "argument 'texts': 'int' object is not an instance of 'str'"),
    (lambda b: b.partial_fit(["a", None]), TypeError, "argument 'texts': 'None' is not an instance of 'str'"),
    (lambda b: b.partial_fit([b"a"]), TypeError, "argument 'texts': 'bytes' object is not an instance of 'str'"),
    (lambda b: b.partial_fit(t for t in ["a"]), TypeError,
     "argument 'texts': 'generator' object is not an instance of 'Sequence'"),
    (lambda b: b.partial_fit(None), TypeError, "argument 'texts': 'None' is not an instance of 'Sequence'"),
    (lambda b: b.partial_fit(["ok", "\ud800"]), UnicodeEncodeError, None),
    (lambda b: b.finalize(1), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(PARTIAL_FIT_ERRORS)))
def test_partial_fit_errors_leave_the_builder_usable(native, case):
    call, exc, message = PARTIAL_FIT_ERRORS[case]
    b = native.NativeTfidfVectorizerBuilder(params(native))
    b.partial_fit(["one two three"])
    with pytest.raises(exc) as info:
        call(b)
    if message is not None:
        assert str(info.value) == message
    assert type(info.value) is exc or exc is UnicodeEncodeError
    # Nothing of the failed call was counted; the builder goes on.
    assert (b.total_docs, b.raw_vocab_size) == (1, 3)
    b.partial_fit(Lying())
    assert b.total_docs == 4
    assert b.finalize().num_features > 3


def test_class_surface(native):
    cls = native.NativeTfidfVectorizerBuilder
    assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == "NativeTfidfVectorizerBuilder"
    assert cls.__text_signature__ == "(params)"
    assert cls.__doc__.startswith("Python wrapper for [`TfidfVectorizerBuilder`].\n\n")
    assert "incremental training with `partial_fit()` for large datasets" in cls.__doc__
    assert cls.partial_fit.__text_signature__ == "($self, texts)"
    assert cls.partial_fit.__doc__ == (
        "Process a batch of texts, updating document frequencies.\n\n"
        "Can be called multiple times with different batches.\n\n"
        "# Errors\n\n"
        "Returns `RuntimeError` if called after `finalize()`.")
    assert cls.finalize.__text_signature__ == "($self)"
    assert cls.finalize.__doc__ == (
        "Finalize the vectorizer and return a fitted `TfidfVectorizer`.\n\n"
        "After calling this method, the builder is consumed and cannot be used again.\n\n"
        "# Errors\n\n"
        "Returns `RuntimeError` if called more than once.")
    assert cls.total_docs.__doc__ == "Get current number of documents processed."
    assert cls.raw_vocab_size.__doc__ == "Get current vocabulary size (before filtering)."
    members = [k for k in cls.__dict__ if not k.startswith("__")]
    assert members == ["partial_fit", "finalize", "total_docs", "raw_vocab_size"]
    assert "__str__" not in cls.__dict__ and "__repr__" in cls.__dict__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    b = cls(params=params(native))  # keyword works
    for name in ("total_docs", "raw_vocab_size"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)
    with pytest.raises(TypeError):
        cls.partial_fit(params(native), ["a"])  # self of another class


def test_module_lists_all_nine_names(native):
    assert native.__all__ == ["__version__", "NativeVectorizerParams", "NativeTfidfVectorizer",
                              "NativeTfidfVectorizerBuilder", "NativeTokenChunker", "NativeCleaningMode",
                              "NativeTextCleaner", "tokenize", "reverse_tokenize"]
    assert native.NativeTfidfVectorizerBuilder is getattr(native, "NativeTfidfVectorizerBuilder")


# --- the borrow rules under real concurrency ---------------------------------------

def test_busy_builder_refuses_other_calls_at_once(native):
    texts = corpus.texts(20000, seed=8)
    p = params(native, 2.0)
    b = native.NativeTfidfVectorizerBuilder(p)
    b.partial_fit(texts[:1000])
    long_batch = texts * 6
    done = threading.Event()
    failures = []

    def long_call():
        try:
            b.partial_fit(long_batch)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)
        done.set()

    def observed_busy():
        # Waits until the long call holds the builder (its extraction of the
        # texts runs with the interpreter lock held, so this spins only
        # briefly); False when the call ended before this thread saw it, as it
        # may on a loaded machine that leaves this thread no time slice.
        while True:
            try:
                b.total_docs
            except RuntimeError:
                return True
            if done.is_set():
                return False

    batches = 0  # long batches the builder took in
    for _attempt in range(5):
        done.clear()
        worker = threading.Thread(target=long_call)
        worker.start()
        batches += 1
        if observed_busy():
            break
        worker.join()
    else:
        raise AssertionError("the long call ended before it could be observed, five times")
    calls = {
        "partial_fit": (lambda: b.partial_fit(["x y z"]), "Already borrowed"),
        "finalize": (b.finalize, "Already borrowed"),
        "total_docs": (lambda: b.total_docs, "Already mutably borrowed"),
        "raw_vocab_size": (lambda: b.raw_vocab_size, "Already mutably borrowed"),
        "repr": (lambda: repr(b), "Already mutably borrowed"),
        "str": (lambda: str(b), "Already mutably borrowed"),
    }
    seen = {}
    barrier = threading.Barrier(len(calls) * 3)

    def contender(name):
        call, _ = calls[name]
        barrier.wait()
        try:
            call()
            seen.setdefault(name, []).append("no error")
        except RuntimeError as e:
            seen.setdefault(name, []).append(str(e))

    threads = [threading.Thread(target=contender, args=(name,)) for name in calls for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Every refusal came back while the long call was still running: nobody waited.
    assert not done.is_set()
    worker.join()
    assert not failures
    for name, (_, message) in calls.items():
        assert seen[name] == [message] * 3, name
    # Nothing of the refused calls happened; the builder is consistent and usable.
    assert b.total_docs == 1000 + batches * len(long_batch)
    one = native.NativeTfidfVectorizer(texts[:1000] + long_batch * batches, p)
    assert b.raw_vocab_size >= one.num_features
    v = b.finalize()
    assert v.num_features == one.num_features and idf_text(v) == idf_text(one)


@needs_gil
def test_long_calls_release_the_interpreter_lock(native):
    texts = corpus.texts(20000, seed=9)
    b = native.NativeTfidfVectorizerBuilder(params(native))
    assert counter_advance_during(lambda: b.partial_fit(texts * 2)) > 0
    assert counter_advance_during(b.finalize) > 0
    # The quick members hold it.
    c = native.NativeTfidfVectorizerBuilder(params(native))
    c.partial_fit(texts[:100])
    assert counter_advance_during(lambda: [c.raw_vocab_size for _ in range(200)]) == 0


# --- memory --------------------------------------------------------------------------

@pytest.mark.plain_memory
def test_resident_memory_stays_flat_over_many_builders():
    code = textwrap.dedent(f"""
        import os
        import {MODULE} as m
        page = os.sysconf("SC_PAGE_SIZE")
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page
        p = m.NativeVectorizerParams(1.0, 1.0, False)
        texts = ["the quick brown fox %d jumps over the lazy dog %d" % (i, i * 7) for i in range(40)]
        def cycle(i):
            b = m.NativeTfidfVectorizerBuilder(p)
            if i % 3 == 0:
                try:
                    b.finalize()  # fails: no documents
                except RuntimeError:
                    pass
                return
            b.partial_fit(texts[i % 7:])
            b.partial_fit(texts[: i % 11])
            if i % 3 == 1:
                b.finalize().num_features
            # else: dropped unfinalized
        for i in range(1000):
            cycle(i)
        before = rss()
        for i in range(10000):
            cycle(i)
        print(before, rss())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    before, after = map(int, out.stdout.split())
    assert after - before < 4 << 20, (before, after)


@pytest.mark.plain_memory
def test_out_of_memory_in_partial_fit_drops_the_builder():
    code = textwrap.dedent(f"""
        import resource
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
        texts = [" ".join(str(i * 7919 + j) for j in range(2000)) for i in range(3000)]
        b = m.NativeTfidfVectorizerBuilder(m.NativeVectorizerParams(1.0, 1.0, False))
        b.partial_fit(["a b c d"])
        resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
        try:
            for _ in range(20):
                b.partial_fit(texts)
            print("completed")
        except MemoryError:
            print("MemoryError")
        print(repr(b))
        try:
            b.partial_fit(["x y"])
        except RuntimeError as e:
            print(e)
        c = m.NativeTfidfVectorizerBuilder(m.NativeVectorizerParams(1.0, 1.0, False))
        c.partial_fit(["a b c", "a b d"])
        print(c.finalize().num_features)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["MemoryError", "NativeTfidfVectorizerBuilder(finalized)", FINALIZED_FIT,
                                       "5"]


# --- log records ---------------------------------------------------------------------

def test_log_records_reach_python():
    script = textwrap.dedent(f"""
        import json, logging
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append((r.name, r.getMessage(), r.pathname, r.lineno, r.levelno))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        import {MODULE} as m
        b = m.NativeTfidfVectorizerBuilder(m.NativeVectorizerParams(1.0, 1.0, False))
        b.partial_fit(["one two three", "one two four"])
        raw = b.raw_vocab_size
        v = b.finalize()
        print(json.dumps([raw, v.num_features, [r for r in records if r[0].endswith("tfidf_vectorizer")]]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    raw, V, records = json.loads(out.stdout.strip().splitlines()[-1])
    assert raw == V > 0
    name = "vornik_preprocessing.pre_processor.vectorizer.tfidf_vectorizer"
    assert [(r[0], r[1], r[3], r[4]) for r in records] == [
        (name, "partial_fit; batch_size=2 total_docs_before=0", 230, logging.DEBUG),
        (name, "Processing batch in partial_fit batch_size=2", 233, logging.DEBUG),
        (name, f"Batch processing complete batch_size=2 total_docs=2 unique_ngrams={raw}", 262, logging.DEBUG),
        (name, f"finalize; total_docs=2 raw_vocab_size={raw}", 276, logging.DEBUG),
        (name, f"Finalizing TfidfVectorizer n_docs=2 raw_vocab_size={raw}", 285, logging.DEBUG),
        (name, "Applying document frequency filtering min_df=1 max_df=2", 293, logging.DEBUG),
        (name, f"Filtering complete filtered_vocab_size={V}", 301, logging.DEBUG),
        (name, f"Calculating IDF weights num_features={V}", 318, logging.DEBUG),
        (name, f"TfidfVectorizer finalization complete num_features={V}", 333, logging.DEBUG),
    ]
    assert {r[2] for r in records} == {"src/pre_processor/vectorizer/tfidf_vectorizer.cpp"}
