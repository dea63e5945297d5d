"""NativeTfidfVectorizer: fitting, transforms, matrix results and the class surface."""
from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tfidf_reference as ref

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import corpus  # noqa: E402

SETTINGS = [  # (min_df, max_df, sublinear_tf)
    (1.0, 1.0, False),
    (2.0, 0.5, True),
    (0.001, 0.95, False),
    (3.0, 400.0, True),
]


@pytest.fixture(scope="module")
def texts():
    return corpus.texts(5000, seed=11)


@pytest.fixture(scope="module")
def encoding():
    return ref.o200k_encoding()


@pytest.fixture(scope="module")
def doc_counts(texts, encoding):
    return [ref.ngram_counts(encoding.encode_ordinary(t)) for t in texts]


def params(native, min_df=1.0, max_df=1.0, sublinear=False):
    return native.NativeVectorizerParams(min_df, max_df, sublinear)


def assert_bit_exact(components, expected_shape, indptr, indices, data):
    shape, got_data, got_indices, got_indptr = components
    assert shape == expected_shape
    np.testing.assert_array_equal(got_indptr, indptr)
    np.testing.assert_array_equal(got_indices, indices)
    assert got_data.dtype == np.float32
    np.testing.assert_array_equal(got_data.view(np.uint32), data.astype(np.float32).view(np.uint32))


# --- differential: an independent model, bit for bit, pool sizes 1 and N ---------

FIT_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _vornik_preprocessing_native_bindings as native
    texts = json.load(open(sys.argv[1]))
    out = {}
    for i, (lo, hi, sub) in enumerate(json.loads(sys.argv[2])):
        p = native.NativeVectorizerParams(lo, hi, sub)
        v, (shape, data, indices, indptr) = native.NativeTfidfVectorizer.fit_transform(texts, p)
        _, d2, i2, p2 = v.transform(texts)
        out[f"shape{i}"] = np.array(shape)
        out[f"data{i}"], out[f"indices{i}"], out[f"indptr{i}"] = data, indices, indptr
        out[f"tdata{i}"], out[f"tindices{i}"], out[f"tindptr{i}"] = d2, i2, p2
        out[f"features{i}"] = np.array(v.num_features)
    np.savez(sys.argv[3], **out)
""")


@pytest.fixture(scope="module")
def pool_runs(texts, tmp_path_factory):
    """fit_transform and transform of every setting, in fresh processes with a
    pool of one thread and of every CPU."""
    work = tmp_path_factory.mktemp("pool")
    (work / "texts.json").write_text(json.dumps(texts))
    (work / "fit.py").write_text(FIT_SCRIPT)
    runs = {}
    for threads in (1, os.cpu_count()):
        env = dict(os.environ, VORNIK_NUM_THREADS=str(threads))
        out = work / f"out{threads}.npz"
        subprocess.run([sys.executable, str(work / "fit.py"), str(work / "texts.json"), json.dumps(SETTINGS),
                        str(out)], env=env, check=True, timeout=600)
        runs[threads] = dict(np.load(out))
    return runs


@pytest.mark.parametrize("setting", range(len(SETTINGS)))
def test_matches_independent_model_bit_for_bit(setting, doc_counts, pool_runs):
    min_df, max_df, sublinear = SETTINGS[setting]
    model = ref.Fit(doc_counts, min_df, max_df, sublinear)
    indptr, indices, data = model.transform(doc_counts)
    assert len(model.keys) > 100  # a setting that keeps nothing would prove little
    for threads, run in pool_runs.items():
        shape = tuple(int(x) for x in run[f"shape{setting}"])
        assert int(run[f"features{setting}"]) == len(model.keys)
        for prefix in ("", "t"):  # fit_transform's matrix, then transform's
            assert_bit_exact((shape, run[f"{prefix}data{setting}"], run[f"{prefix}indices{setting}"],
                              run[f"{prefix}indptr{setting}"]),
                             (len(doc_counts), len(model.keys)), indptr, indices, data)


def test_agrees_with_scikit_learn(native, texts, encoding):
    sklearn_text = pytest.importorskip("sklearn.feature_extraction.text")
    tokens = {t: encoding.encode_ordinary(t) for t in set(texts)}

    def analyzer(text):
        ids = tokens[text]
        return [ref.ngram_key(ids[s:s + n]) for n in ref.SIZES for s in range(len(ids) - n + 1)]

    for min_df, max_df, sublinear in [(2, 3000, False), (1, 5000, True), (5, 200, True)]:
        ours, (shape, data, indices, indptr) = native.NativeTfidfVectorizer.fit_transform(
            texts, params(native, float(min_df), float(max_df), sublinear))
        theirs = sklearn_text.TfidfVectorizer(analyzer=analyzer, min_df=min_df, max_df=max_df,
                                              sublinear_tf=sublinear, smooth_idf=True, norm="l2",
                                              dtype=np.float64)
        expected = theirs.fit_transform(texts).tocsr()
        expected.sort_indices()
        # scikit-learn numbers its features in sorted order; the features are
        # the keys as ints, so its columns are ours (ascending key order).
        keys = sorted(theirs.vocabulary_)
        assert all(type(k) is int for k in keys)
        assert [theirs.vocabulary_[k] for k in keys] == list(range(len(keys)))
        assert shape == expected.shape and ours.num_features == len(theirs.vocabulary_)
        np.testing.assert_array_equal(indptr, expected.indptr)
        np.testing.assert_array_equal(indices, expected.indices)
        # float32 within a row: the sum of squares of a row of k entries carries
        # a relative error up to about k * 2**-24; scikit-learn works in float64.
        lengths = np.diff(indptr.astype(np.int64))
        row_len = np.repeat(lengths, lengths).astype(np.float64)
        tolerance = 1e-6 + row_len * 2.0**-24
        assert np.all(np.abs(data - expected.data) <= tolerance * expected.data)


# --- the class surface -------------------------------------------------------------

def test_vectorize_from_tokens_equals_transform(native, texts):
    v = native.NativeTfidfVectorizer(texts[:1500], params(native, 2.0, 0.9))
    sample = texts[:1200] + ["", "x"]
    a = v.transform(sample)
    b = v.vectorize_from_tokens(native.tokenize(sample))
    assert a[0] == b[0] == (len(sample), v.num_features)
    for x, y in zip(a[1:], b[1:]):
        np.testing.assert_array_equal(x, y)
    # fit_transform's matrix equals transform by the vectorizer it returns.
    w, c = native.NativeTfidfVectorizer.fit_transform(texts[:1500], params(native, 2.0, 0.9))
    t = w.transform(texts[:1500])
    assert c[0] == t[0] and w.num_features == v.num_features
    for x, y in zip(c[1:], t[1:]):
        np.testing.assert_array_equal(x, y)


def test_matrix_arrays_are_owned_copies(native, texts):
    v = native.NativeTfidfVectorizer(texts[:300], params(native))
    shape, data, indices, indptr = v.transform(texts[:50])
    assert type(shape) is tuple and all(type(x) is int for x in shape)
    assert data.dtype == np.float32
    assert indices.dtype == np.dtype(np.uint64) == indptr.dtype
    assert indices.dtype.num == 8 and data.dtype.num == 11  # NPY_ULONG, NPY_FLOAT
    for a in (data, indices, indptr):
        assert type(a) is np.ndarray and a.ndim == 1
        assert a.flags.owndata and a.flags.c_contiguous and a.flags.writeable and a.base is None
    assert indptr[0] == 0 and indptr[-1] == len(data) == len(indices) and len(indptr) == shape[0] + 1
    keep = [a.copy() for a in (data, indices, indptr)]
    data[:] = 7
    indices[:] = 0
    indptr[:] = 1
    again = v.transform(texts[:50])
    for x, y in zip(again[1:], keep):
        np.testing.assert_array_equal(x, y)


def test_edge_cases(native):
    p = params(native)
    empty = native.NativeTfidfVectorizer([], p)
    assert empty.num_features == 0 and empty.vocabulary == {}
    assert repr(empty) == "NativeTfidfVectorizer(vocabulary_size=0)"
    assert "\n            vocab: {},\n" in str(empty) and "\n        idf: [],\n" in str(empty)
    shape, data, indices, indptr = empty.transform(["some text", ""])
    assert shape == (2, 0) and len(data) == len(indices) == 0 and list(indptr) == [0, 0, 0]

    v, (shape, data, indices, indptr) = native.NativeTfidfVectorizer.fit_transform([], p)
    assert v.num_features == 0 and shape == (0, 0)
    assert data.dtype == np.float32 and len(data) == 0 and len(indices) == 0 and list(indptr) == [0]

    # Texts too short for a bigram, or thresholds that keep nothing: rows exist, no columns.
    for texts, bounds in [(["a", "", "b"], (1.0, 1.0)), (["x y", "x y", "x y"], (5.0, 1.0)),
                          (["x y", "x y", "z w"], (2.0, 1.5)), (["x y"], (float("inf"), float("inf")))]:
        v, (shape, data, indices, indptr) = native.NativeTfidfVectorizer.fit_transform(
            texts, params(native, *bounds))
        assert v.num_features == 0 and shape == (len(texts), 0)
        assert len(data) == 0 and list(indptr) == [0] * (len(texts) + 1)

    v = native.NativeTfidfVectorizer(("alpha beta gamma", "beta gamma delta"), p)  # a tuple works
    shape, data, indices, indptr = v.transform([])
    assert shape == (0, v.num_features) and len(data) == 0 and list(indptr) == [0]
    assert indptr.dtype == np.uint64 and data.dtype == np.float32
    shape, data, indices, indptr = v.transform(["zzzz", "", "q"])  # no vocabulary n-gram
    assert shape == (3, v.num_features) and len(data) == 0 and list(indptr) == [0, 0, 0, 0]
    # Token IDs are n-gram parts only, never checked against the vocabulary.
    shape, data, _, indptr = v.vectorize_from_tokens([[4294967295, 4294967295, 7], [199998, 5], []])
    assert shape == (3, v.num_features) and len(data) == 0
    # Everything not 'delta'-related appears in both texts and weighs 1.0 before normalising.
    _, data, _, _ = v.transform(["alpha beta gamma"])
    np.testing.assert_allclose(np.sum(data.astype(np.float64) ** 2), 1.0, rtol=1e-6)


def test_properties_and_renderings(native, encoding):
    pair_text = next(t for t in ("ab cd", "x y", "hello world") if len(native.tokenize([t])[0]) == 2)
    ids = native.tokenize([pair_text])[0]
    # One text holds the pair, the other no n-gram: df 1 over 2 documents, idf ln(3/2) + 1.
    v = native.NativeTfidfVectorizer([pair_text, "z"], params(native, 1.0, 1.0, False))
    assert v.num_features == 1 and repr(v) == "NativeTfidfVectorizer(vocabulary_size=1)"
    assert v.vocabulary == {pair_text: 0}
    key = ids[0] + (ids[1] << 32)
    assert str(v) == "\n".join([
        "NativeTfidfVectorizer {", "    inner: TfidfVectorizer {", "        count_vectorizer: CountVectorizer {",
        "            params: VectorizerParams {", "                ngram_range: [", "                    2,",
        "                    3,", "                    4,", "                ],", "                min_df: 1.0,",
        "                max_df: 1.0,", "                sublinear_tf: false,", "            },",
        "            vocab: {", "                NgramKey(", f"                    {key},", "                ): 0,",
        "            },", "        },", "        idf: [", "            1.4054651,", "        ],", "    },", "}"])
    got = v.params
    assert got is not v.params
    assert type(got).__name__ == "NativeVectorizerParams"
    assert got.ngram_range == (2, 4) and got.min_df == 1.0 and got.max_df == 1.0 and got.sublinear_tf is False
    v = native.NativeTfidfVectorizer(["a b c", "b c d"], params(native, 0.1, 2.5, True))
    got = v.params
    assert got.min_df == float(np.float32(0.1)) and got.max_df == 2.5 and got.sublinear_tf is True
    vocab = v.vocabulary
    assert vocab == v.vocabulary and len(vocab) <= v.num_features
    assert sorted(vocab.values()) == list(range(v.num_features))  # no two keys decode alike here


def test_vocabulary_text_of_unusual_keys(native):
    # Token 0 ("!") first: the key reads back as no tokens at all, the text "".
    # (0, a) and (0, a, b) are two columns with that one text, so the dict is
    # one entry short and keeps one of their columns.
    text = "! a b"
    ids = native.tokenize([text])[0]
    assert ids[0] == 0 and len(ids) == 3
    v = native.NativeTfidfVectorizer([text], params(native))
    vocab = v.vocabulary
    assert v.num_features == 3 and len(vocab) == 2
    assert vocab[""] in (0, 2) and vocab[native.reverse_tokenize(ids[1:])] == 1
    # A window that cuts a multi-byte character decodes with the replacement
    # character instead of failing.
    v = native.NativeTfidfVectorizer(["\U0001d518\U0001d52b\U0001d526 a"], params(native))
    vocab = v.vocabulary
    assert any("\ufffd" in k for k in vocab) and len(vocab) <= v.num_features


def test_docstrings_and_class(native):
    cls = native.NativeTfidfVectorizer
    assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == "NativeTfidfVectorizer"
    assert cls.__text_signature__ == "(texts, params)"
    assert cls.__doc__ == "A wrapper function around `TfidfVectorizer` to expose it to Python."
    assert cls.transform.__text_signature__ == "($self, texts)"
    assert cls.transform.__doc__ == "\n".join([
        "Transforms the input texts and returns the TF-IDF matrix components.",
        "The returned tuple contains:",
        "- shape: (usize, usize) | (number of rows, number of columns)",
        "- data: np.ndarray of f32 | values of the non-zero entries",
        "- indices: np.ndarray of usize | column indices of the non-zero entries",
        "- indptr: np.ndarray of usize | index pointers to the start of each row"])
    assert cls.fit_transform.__text_signature__ == "(texts, params)"
    assert cls.fit_transform.__doc__ == (
        "Fits the vectorizer and transforms the input texts in one step.\n"
        "Returns a tuple of (vectorizer, `tfidf_matrix_components`).\n"
        "The `tfidf_matrix_components` is the same as returned by `transform`.")
    assert cls.vectorize_from_tokens.__text_signature__ == "($self, token_sequences)"
    assert cls.vectorize_from_tokens.__doc__ == "Transform pre-tokenized sequences to TF-IDF matrix"
    assert cls.num_features.__doc__ == "Getter for the number of features (vocabulary size)."
    assert cls.vocabulary.__doc__ == "Getter for the vocabulary mapping (token to index)."
    assert cls.params.__doc__ == "Getter for the vectorizer parameters."
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    v = cls(["a b"], native.NativeVectorizerParams(1.0, 1.0, False))
    for name in ("num_features", "vocabulary", "params"):
        with pytest.raises(AttributeError):
            setattr(v, name, 1)
    # fit_transform is static, also when called on an instance.
    w, comps = v.fit_transform(["a b c"], native.NativeVectorizerParams(1.0, 1.0, False))
    assert isinstance(w, cls) and comps[0][0] == 1


ARGUMENT_ERRORS = [
    # (call, exception, message)
    (lambda n, p: n.NativeTfidfVectorizer(), TypeError,
     "NativeTfidfVectorizer.__new__() missing 2 required positional arguments: 'texts' and 'params'"),
    (lambda n, p: n.NativeTfidfVectorizer(["a"], p, 1), TypeError,
     "NativeTfidfVectorizer.__new__() takes 2 positional arguments but 3 were given"),
    (lambda n, p: n.NativeTfidfVectorizer(texts=["a"], params=p, x=1), TypeError,
     "NativeTfidfVectorizer.__new__() got an unexpected keyword argument 'x'"),
    (lambda n, p: n.NativeTfidfVectorizer("abc", p), TypeError,
     "argument 'texts': Can't extract `str` to `Vec`"),
    (lambda n, p: n.NativeTfidfVectorizer(["a", 3], p), TypeError,
     "argument 'texts': 'int' object is not an instance of 'str'"),
    (lambda n, p: n.NativeTfidfVectorizer((t for t in ["a"]), p), TypeError,
     "argument 'texts': 'generator' object is not an instance of 'Sequence'"),
    (lambda n, p: n.NativeTfidfVectorizer(["a"], None), TypeError,
     "argument 'params': 'None' is not an instance of 'NativeVectorizerParams'"),
    (lambda n, p: n.NativeTfidfVectorizer(["a"], {"min_df": 1}), TypeError,
     "argument 'params': 'dict' object is not an instance of 'NativeVectorizerParams'"),
    # texts is converted first: a bad texts wins over a bad params.
    (lambda n, p: n.NativeTfidfVectorizer("abc", None), TypeError,
     "argument 'texts': Can't extract `str` to `Vec`"),
    (lambda n, p: n.NativeTfidfVectorizer(["a"], n.NativeVectorizerParams(0.0, 1.0, False)), ValueError,
     "min_df must be positive (proportion in (0.0, 1.0) or absolute count >= 1.0)"),
    (lambda n, p: n.NativeTfidfVectorizer(["a"], n.NativeVectorizerParams(float("nan"), -1.0, False)),
     ValueError, "min_df must be positive (proportion in (0.0, 1.0) or absolute count >= 1.0)"),
    (lambda n, p: n.NativeTfidfVectorizer.fit_transform(["a"], n.NativeVectorizerParams(0.5, 0.0, False)),
     ValueError, "max_df must be positive (proportion in (0.0, 1.0] or absolute count > 1.0)"),
    (lambda n, p: n.NativeTfidfVectorizer.fit_transform(["a"]), TypeError,
     "NativeTfidfVectorizer.fit_transform() missing 1 required positional argument: 'params'"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).transform(), TypeError,
     "NativeTfidfVectorizer.transform() missing 1 required positional argument: 'texts'"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).transform(["a"], texts=["b"]), TypeError,
     "NativeTfidfVectorizer.transform() got multiple values for argument 'texts'"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).transform([b"a"]), TypeError,
     "argument 'texts': 'bytes' object is not an instance of 'str'"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).transform(["\ud800"]), UnicodeEncodeError, None),
    (lambda n, p: n.NativeTfidfVectorizer([], p).vectorize_from_tokens([[1, -1]]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).vectorize_from_tokens([[1, 2**32]]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).vectorize_from_tokens([[1, 2.5]]), TypeError,
     "argument 'token_sequences': 'float' object cannot be interpreted as an integer"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).vectorize_from_tokens(["ab"]), TypeError,
     "argument 'token_sequences': Can't extract `str` to `Vec`"),
    (lambda n, p: n.NativeTfidfVectorizer([], p).vectorize_from_tokens(tokens=[[1]]), TypeError,
     "NativeTfidfVectorizer.vectorize_from_tokens() got an unexpected keyword argument 'tokens'"),
    (lambda n, p: n.NativeTfidfVectorizer.transform(p, ["a"]), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(ARGUMENT_ERRORS)))
def test_argument_errors(native, case):
    call, exc, message = ARGUMENT_ERRORS[case]
    with pytest.raises(exc) as info:
        call(native, params(native))
    if message is not None:
        assert str(info.value) == message
    assert type(info.value) is exc or exc is UnicodeEncodeError


def test_one_huge_document_among_small_ones(native):
    # A text of 1.5 million characters with heavy repetition: counts in the
    # hundreds of thousands, one row among ordinary ones, same as the model.
    texts = ["the cat sat on the mat " * 65000 + "and then left", "the cat sat", "on the mat", ""]
    docs = [ref.ngram_counts(t) for t in native.tokenize(texts)]
    model = ref.Fit(docs, 1.0, 1.0, True)
    indptr, indices, data = model.transform(docs)
    v, got = native.NativeTfidfVectorizer.fit_transform(texts, params(native, 1.0, 1.0, True))
    assert_bit_exact(got, (4, len(model.keys)), indptr, indices, data)
    assert_bit_exact(v.transform(texts), (4, len(model.keys)), indptr, indices, data)
    counts = model.counts_matrix(docs)[2]
    assert counts.max() >= 65000


def test_lying_sequences_are_handled(native):
    class Lying:
        def __len__(self):
            return 2**60

        def __getitem__(self, i):
            if i < 3:
                return "some words here"
            raise IndexError

    v = native.NativeTfidfVectorizer(Lying(), params(native))
    assert v.transform(Lying())[0] == (3, v.num_features)


def test_shared_use_from_many_threads(native, texts):
    v = native.NativeTfidfVectorizer(texts[:2000], params(native, 2.0))
    expected = v.transform(texts[:1500])
    results, errors = [], []

    def work():
        try:
            for _ in range(3):
                results.append(v.transform(texts[:1500]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 24
    for r in results:
        assert r[0] == expected[0]
        for x, y in zip(r[1:], expected[1:]):
            np.testing.assert_array_equal(x, y)


def test_long_calls_release_the_interpreter_lock(native, texts):
    # A spinning thread stamps the time while the long calls run. A call that
    # held the lock throughout would let it stamp only after returning (and a
    # thread switch right after the return must not count), so stamps are only
    # counted in the first half of each call.
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            for _ in range(50):
                pass

    big = texts * 4
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        windows = []
        t0 = time.perf_counter()
        v = native.NativeTfidfVectorizer(big, params(native))
        windows.append((t0, time.perf_counter()))
        t0 = time.perf_counter()
        v.transform(big)
        windows.append((t0, time.perf_counter()))
        t0 = time.perf_counter()
        native.NativeTfidfVectorizer.fit_transform(big, params(native))
        windows.append((t0, time.perf_counter()))
    finally:
        stop.set()
        spinner.join()
    for start, end in windows:
        middle = start + (end - start) / 2
        assert sum(start < s < middle for s in stamps) > 10, (start, end)


# --- log records ---------------------------------------------------------------
# The logging bridge learns each target's level on its first record and keeps
# it, so these run in fresh processes with DEBUG configured before anything logs.

LOGGED = textwrap.dedent("""
    import json, logging, sys
    records = []
    class Keep(logging.Handler):
        def emit(self, r):
            records.append((r.name, r.getMessage(), r.pathname, r.lineno, r.levelno))
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    import _vornik_preprocessing_native_bindings as native
    P = native.NativeVectorizerParams
    mark = lambda text: records.append(("mark", text, "", 0, 0))
""")


def run_logged(body):
    script = LOGGED + textwrap.dedent(body) + "\nprint(json.dumps(records))\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    records = json.loads(out.stdout.strip().splitlines()[-1])
    return [(name.rsplit(".", 1)[-1], msg, path, line, level) for name, msg, path, line, level in records
            if not name.endswith(".tokenizer")]


def test_log_records_of_a_fit():
    texts = ["one two three", "two three four"]
    records = run_logged(f"""
        v, (_, data, _, _) = native.NativeTfidfVectorizer.fit_transform({texts!r}, P(1.0, 1.0, False))
        mark(f"{{v.num_features}} {{len(data)}}")
        native.NativeTfidfVectorizer({texts!r}, P(2.0, 1.0, True))
    """)
    split = next(i for i, r in enumerate(records) if r[0] == "mark")
    V, nnz = map(int, records[split][1].split())
    import _vornik_preprocessing_native_bindings as native
    counts = [ref.ngram_counts(t) for t in native.tokenize(texts)]
    original = len(set(counts[0]) | set(counts[1]))
    assert V == original > 0
    p = "VectorizerParams { ngram_range: [2, 3, 4], min_df: 1.0, max_df: 1.0, sublinear_tf: false }"
    cv, tv = "count_vectorizer", "tfidf_vectorizer"
    assert [(mod, msg, line) for mod, msg, _, line, _ in records[:split]] == [
        (tv, f"fit_transform; count_vectorizer_params={p} num_texts=2", 172),
        (tv, "Fitting and transforming texts using TfidfVectorizer num_texts=2", 177),
        (cv, f"fit_transform; params={p} num_texts=2", 493),
        (cv, "fit_transform: computing n-grams once num_texts=2", 498),
        (cv, "Computing n-grams for all documents", 509),
        (cv, "Fitting vectorizer from cached n-grams", 526),
        (cv, f"fit_from_tokenized; params={p} num_texts=2 has_precomputed=true", 88),
        (cv, "Building vocabulary from tokenized texts", 94),
        (cv, "Using pre-computed n-grams for vocabulary building", 122),
        (cv, "Applying min_df and max_df filtering min_df=1.0 min_df_threshold=1 "
             'min_df_interpretation="absolute" max_df=1.0 max_df_threshold=2 '
             'max_df_interpretation="proportion" num_docs=2', 175),
        (cv, f"Vocabulary filtered by min_df and max_df original_size={original} filtered_size={V}", 207),
        (cv, f"CountVectorizer fitting complete vocab_size={V}", 221),
        (cv, "Transforming using cached n-grams", 530),
        (cv, f"transform_from_tokenized; vocab_size={V} has_precomputed=true", 259),
        (cv, "fit_transform complete with single n-gram computation", 543),
        (tv, f"fit_from_tf_matrix; num_features={V}", 78),
        (tv, "Calculating IDF values from TF matrix", 84),
        (tv, "IDF calculation complete", 101),
        (tv, f"apply_tfidf_transform; matrix_shape=(2, {V}) nnz={nnz}", 129),
        (tv, "Applying TF-IDF transformation", 131),
        (tv, "fit_transform complete with single tokenization pass", 192),
    ]
    for mod, _, path, _, level in records:
        if mod in (cv, tv):
            assert path == f"src/pre_processor/vectorizer/{mod}.cpp" and level == logging.DEBUG
    fit = [(msg.split(";")[0].split(" num_texts")[0], line) for mod, msg, _, line, _ in records[split + 1:]
           if mod == tv]
    assert fit == [("fit", 64), ("Fitting TfidfVectorizer", 69), ("fit_from_tf_matrix", 78),
                   ("Calculating IDF values from TF matrix", 84), ("IDF calculation complete", 101)]
    sub = "VectorizerParams { ngram_range: [2, 3, 4], min_df: 2.0, max_df: 1.0, sublinear_tf: true }"
    assert records[split + 1][1] == f"fit; count_vectorizer_params={sub} num_texts=2"


def test_log_records_of_transforms():
    records = run_logged("""
        v = native.NativeTfidfVectorizer(["one two three"], P(1.0, 1.0, False))
        mark(str(v.num_features))
        v.transform(["one two three", "x"])
        mark("parallel")
        v.transform(["one two three"] * 2500)
        mark("tokens")
        v.vectorize_from_tokens([[1, 2, 3]])
        mark("vocabulary")
        v.vocabulary
    """)
    marks = [i for i, r in enumerate(records) if r[0] == "mark"]
    V = int(records[marks[0]][1])
    section = lambda k: [(mod, msg, line) for mod, msg, _, line, _ in records[marks[k] + 1:marks[k + 1]
                                                                              if k + 1 < len(marks) else None]]
    cv, tv = "count_vectorizer", "tfidf_vectorizer"
    assert section(0) == [
        (tv, f"transform; num_texts=2 num_features={V}", 113),
        (tv, "Transforming texts using TfidfVectorizer num_texts=2", 115),
        (cv, f"transform; num_texts=2 vocab_size={V}", 242),
        (cv, "Transforming texts using CountVectorizer num_texts=2", 244),
        (cv, f"transform_from_tokenized; vocab_size={V} has_precomputed=false", 259),
        (tv, f"apply_tfidf_transform; matrix_shape=(2, {V}) nnz={V}", 129),
        (tv, "Applying TF-IDF transformation", 131),
    ]
    assert [r for r in section(1) if r[2] == 414] == [
        (cv, f"Parallel sparse transform complete non_zero_entries={2500 * V} avg_nnz_per_doc={V}", 414)]
    assert [line for _, _, line in section(1)] == [113, 115, 242, 244, 259, 414, 129, 131]
    assert section(2) == [
        (cv, f"transform_from_tokenized; vocab_size={V} has_precomputed=false", 259),
        (tv, f"apply_tfidf_transform; matrix_shape=(1, {V}) nnz=0", 129),
        (tv, "Applying TF-IDF transformation", 131),
    ]
    assert section(3) == [(cv, f"Decoding vocabulary for the first time (will be cached) vocab_size={V}", 559)]
