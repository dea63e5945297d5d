"""The module on a free-threaded interpreter: calls that really run at once.

Other threads append, pop, clear and replace items of the very lists that
tokenize / clean_batch / chunk / transform / fit are reading; every call must
give the result of one state of the list (or a clean exception), never a
crash, a mix of two states or freed memory. One object used from 8 threads at
once obeys the borrow rules exactly. Many threads importing and first using
the module at once agree on one class object, one singleton per mode and one
NumPy table. VORNIK_FT_REPEAT (default 3) repeats the racing tests.
"""
import gc
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading

import pytest

import chunker_reference as ref
import _vornik_preprocessing_native_bindings as native

pytestmark = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter"
)

MODULE = "_vornik_preprocessing_native_bindings"
REPEAT = int(os.environ.get("VORNIK_FT_REPEAT", "3"))
THREADS = 8


def params():
    return native.NativeVectorizerParams(1.0, 1.0, False)


# ---------------------------------------------------------------- fixtures

# Distinct documents with distinct n-grams, so each one's output identifies it.
POOL = [
    f"document {i} about {['rivers', 'engines', 'proteins', 'markets'][i % 4]} "
    f"number {i * 7919 % 1000} with words {' '.join(str(i * 31 + k) for k in range(i % 5 + 2))}"
    for i in range(97)
]
# Token IDs that decode to one distinct character each ('!' .. '~' are 0 .. 93).
CHAR_IDS = list(range(94))
# Larger token IDs, made as fresh int objects wherever they are put in a list,
# so that a replaced item really is freed.
BIG_IDS = [1000 + 13 * i for i in range(101)]


def fresh(value):
    """An equal object that is not `value` itself (a str or an int)."""
    if isinstance(value, str):
        return "".join(list(value))
    return int(str(value))


class Mutator(threading.Thread):
    """Keeps `items` equal to a run of consecutive pool values,
    items[i] == pool[(base + i) % len(pool)], while changing it in every way:
    append, pop, clear, slice replacement with a new base, and replacing an item
    by an equal new object (which frees the old one). Any one state of the list
    therefore passes `run_of`; a mix of two states almost never does."""

    def __init__(self, items, pool, max_len, stop):
        super().__init__(daemon=True)
        self.items, self.pool, self.max_len, self.stop = items, pool, max_len, stop
        self.base = 0
        self.rounds = 0

    def value(self, i):
        return fresh(self.pool[(self.base + i) % len(self.pool)])

    def run(self):
        items, n = self.items, len(self.pool)
        step = 0
        while not self.stop.is_set():
            step += 1
            length = len(items)  # only this thread changes the list
            op = step % 7
            if op in (0, 1) and length < self.max_len:
                items.append(self.value(length))
            elif op == 2 and length > 0:
                items.pop()
            elif op == 3 and length > 0:
                i = (step * 7) % length
                items[i] = self.value(i)
            elif op == 4:
                self.base = (self.base + step) % n
                items[:] = [self.value(i) for i in range(step % self.max_len)]
            elif op == 5 and step % 13 == 0:
                items.clear()
            elif op == 6:
                items.extend(self.value(length + k) for k in range(min(3, self.max_len - length)))
            self.rounds += 1


def run_of(outputs, per_item):
    """True when outputs == [per_item[(b + i) % n] for i in range(len(outputs))] for some b."""
    if not outputs:
        return True
    n = len(per_item)
    starts = [b for b in range(n) if per_item[b] == outputs[0]]
    return any(all(outputs[i] == per_item[(b + i) % n] for i in range(len(outputs))) for b in starts)


def race(items, pool, max_len, readers):
    """Runs the readers (each called repeatedly) while one Mutator changes `items`.
    Returns (results, errors) gathered from all readers."""
    stop = threading.Event()
    mutator = Mutator(items, pool, max_len, stop)
    results, errors = [], []
    barrier = threading.Barrier(len(readers) + 1)

    def loop(reader):
        barrier.wait()
        for _ in range(40):
            try:
                results.append(reader())
            except Exception as e:  # collected and judged by the test
                errors.append(e)

    threads = [threading.Thread(target=loop, args=(r,)) for r in readers]
    for t in threads:
        t.start()
    mutator.start()
    barrier.wait()
    for t in threads:
        t.join()
    stop.set()
    mutator.join()
    assert mutator.rounds > 0
    return results, errors


# ------------------------------------------------- lists changed while read

@pytest.mark.parametrize("round_", range(REPEAT))
def test_text_lists_changed_while_tokenized_cleaned_and_transformed(round_):
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Inference)
    vectorizer = native.NativeTfidfVectorizer(POOL, params())
    token_of = [tuple(native.tokenize([t])[0]) for t in POOL]
    cleaned_of = [cleaner.clean(t) for t in POOL]
    rows_of = []
    for t in POOL:
        (_, data, indices, _) = vectorizer.transform([t])
        rows_of.append((tuple(indices.tolist()), tuple(data.tolist())))

    def rows(result):
        (shape, data, indices, indptr) = result
        assert shape[1] == vectorizer.num_features and shape[0] + 1 == len(indptr)
        return [(tuple(indices[indptr[r]:indptr[r + 1]].tolist()), tuple(data[indptr[r]:indptr[r + 1]].tolist()))
                for r in range(shape[0])]

    texts = []
    readers = [
        lambda: ("tokenize", [tuple(s) for s in native.tokenize(texts)]),
        lambda: ("clean", cleaner.clean_batch(texts)),
        lambda: ("transform", rows(vectorizer.transform(texts))),
    ] * 2
    results, errors = race(texts, POOL, 60, readers)
    assert errors == []
    expected = {"tokenize": token_of, "clean": cleaned_of, "transform": rows_of}
    for kind, outputs in results:
        assert run_of(outputs, expected[kind]), kind


@pytest.mark.parametrize("round_", range(REPEAT))
def test_text_lists_changed_while_fitted(round_):
    # Fitting (one pass or batch by batch) reads the list once; the result must
    # be the fit of one state of it. Fits of the same documents in another order
    # agree, so each result is compared with a fit of a run of the pool.
    texts = []
    builder = native.NativeTfidfVectorizerBuilder(params())
    pool_ngrams = set()
    for t in POOL:
        pool_ngrams |= set(native.NativeTfidfVectorizer([t, t], params()).vocabulary)

    def fit():
        # Every key of the fitted vocabulary is an n-gram of the pool.
        return set(native.NativeTfidfVectorizer(texts, params()).vocabulary) <= pool_ngrams

    def partial_fit():
        before = builder.total_docs
        builder.partial_fit(texts)  # only this reader uses the builder
        return 0 <= builder.total_docs - before <= 24

    results, errors = race(texts, POOL, 24, [fit, fit, partial_fit])
    for e in errors:  # an empty state of the list has nothing to fit
        assert isinstance(e, (ValueError, RuntimeError)), repr(e)
    assert all(results)
    # The builder counted only n-grams of the pool.
    assert builder.raw_vocab_size <= len(pool_ngrams)


@pytest.mark.parametrize("round_", range(REPEAT))
def test_token_lists_changed_while_chunked_and_decoded(round_):
    chunker = native.NativeTokenChunker(7, 2, 1)
    tokens, chars, outer = [], [], []
    char_of = [native.reverse_tokenize([i]) for i in CHAR_IDS]
    big_index = {v: i for i, v in enumerate(BIG_IDS)}

    def chunk():
        windows = chunker.chunk(tokens)
        if windows == [[]]:  # the one empty window of an empty sequence
            return True
        b = big_index[windows[0][0]]
        n = (big_index[windows[-1][-1]] - b) % len(BIG_IDS) + 1
        return windows == ref.chunk(7, 2, 1, [BIG_IDS[(b + i) % len(BIG_IDS)] for i in range(n)])

    def decode():
        return run_of(list(native.reverse_tokenize(chars)), char_of)

    # The outer list of chunk_batch changes too: its items are fresh copies of
    # these sequences, so the windows of one state are a run of these windows.
    seqs = [[BIG_IDS[(s + i) % len(BIG_IDS)] for i in range(s % 20)] for s in range(len(BIG_IDS))]
    windows_of = [ref.chunk(7, 2, 1, s) for s in seqs]

    def chunk_batch():
        return run_of(chunker.chunk_batch(outer), windows_of)

    stop = threading.Event()
    mutators = [Mutator(tokens, BIG_IDS, 90, stop), Mutator(chars, CHAR_IDS, 90, stop),
                Mutator(outer, [tuple(s) for s in seqs], 30, stop)]
    # The outer list holds lists (fresh copies), not tuples.
    mutators[2].value = lambda i, m=mutators[2]: list(m.pool[(m.base + i) % len(m.pool)])
    results, errors = [], []

    def loop(reader):
        for _ in range(60):
            try:
                results.append(reader())
            except Exception as e:
                errors.append(e)

    threads = [threading.Thread(target=loop, args=(r,)) for r in [chunk, decode, chunk_batch] * 2]
    for m in mutators:
        m.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for m in mutators:
        m.join()
    assert errors == []
    assert all(results)


# ------------------------------------------------- one object, many threads

def run_threads(n, target):
    barrier = threading.Barrier(n)
    out = [None] * n
    failures = []

    def body(k):
        barrier.wait()
        try:
            out[k] = target(k)
        except BaseException as e:
            failures.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    return out


@pytest.mark.parametrize("round_", range(REPEAT))
def test_one_vectorizer_shared_by_many_threads(round_):
    vectorizer = native.NativeTfidfVectorizer(POOL, params())
    texts = POOL * 3
    tokens = native.tokenize(texts)
    shape, *arrays = vectorizer.transform(texts)
    expected = [shape] + [a.tobytes() for a in arrays]
    blob = vectorizer.to_bytes()
    vocabulary = vectorizer.vocabulary

    def work(k):
        for _ in range(10):
            got = vectorizer.transform(texts) if k % 2 else vectorizer.vectorize_from_tokens(tokens)
            assert [got[0]] + [a.tobytes() for a in got[1:]] == expected
            assert vectorizer.to_bytes() == blob
            assert vectorizer.vocabulary == vocabulary
            assert vectorizer.num_features == len(vocabulary)
        return True

    assert all(run_threads(THREADS, work))


@pytest.mark.parametrize("round_", range(REPEAT))
def test_one_chunker_and_one_cleaner_shared_by_many_threads(round_):
    chunker = native.NativeTokenChunker(9, 3, 2)
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
    sequences = [BIG_IDS[: (i % 60) + 1] for i in range(200)]
    expected_batch = ref.chunk_batch(9, 3, 2, sequences)
    expected_clean = [cleaner.clean(t) for t in POOL]

    def work(k):
        for _ in range(10):
            if k % 2:
                assert chunker.chunk_batch(sequences) == expected_batch
                assert chunker.chunk(sequences[k]) == expected_batch[k]
                assert chunker.to_dict() == {"chunk_size": 9, "overlap": 3, "min_chunk_size": 2}
            else:
                assert cleaner.clean_batch(POOL) == expected_clean
                assert cleaner.clean(POOL[k]) == expected_clean[k]
                assert cleaner.is_training_mode()
        return True

    assert all(run_threads(THREADS, work))


@pytest.mark.parametrize("round_", range(REPEAT))
def test_one_builder_used_by_many_threads_follows_the_borrow_rules(round_):
    # partial_fit takes the builder exclusively: of calls that overlap, one runs
    # and the others fail at once with "Already borrowed"; readers meanwhile fail
    # with "Already mutably borrowed". Whatever ran is counted exactly once.
    builder = native.NativeTfidfVectorizerBuilder(params())
    batch = POOL * 40
    fits = []
    refused = {"Already borrowed": 0, "Already mutably borrowed": 0}
    lock = threading.Lock()

    def work(k):
        # Writers go on after the readers stop (up to two fits each), so a run
        # in which every early write met a reader still fits something.
        writer = k < THREADS // 2
        done = 0
        for _ in range(200 if writer else 6):
            try:
                if writer:
                    builder.partial_fit(batch)
                    with lock:
                        fits.append(k)
                    done += 1
                    if done == 2:
                        break
                else:
                    total = builder.total_docs
                    assert total % len(batch) == 0
                    builder.raw_vocab_size
                    repr(builder)
            except RuntimeError as e:
                with lock:
                    refused[str(e)] += 1  # any other message fails the test (KeyError)
        return True

    assert all(run_threads(THREADS, work))
    assert fits, "no partial_fit ran"
    assert builder.total_docs == len(fits) * len(batch)
    # The flag is back at rest: exclusive and shared uses work again.
    builder.partial_fit(POOL)
    assert builder.total_docs == len(fits) * len(batch) + len(POOL)
    fitted = builder.finalize()
    one_pass = native.NativeTfidfVectorizer(batch * len(fits) + POOL, params())
    assert fitted.vocabulary == one_pass.vocabulary
    assert fitted.to_bytes() == one_pass.to_bytes()
    with pytest.raises(RuntimeError, match="already been finalized"):
        builder.finalize()


def test_overlapping_partial_fits_refuse_each_other():
    # Two partial_fits released together on a large batch overlap for certain
    # on a machine with more than one core: exactly the rules, nothing waits.
    builder = native.NativeTfidfVectorizerBuilder(params())
    batch = POOL * 400
    outcomes = []
    for _ in range(5):
        def work(k):
            try:
                builder.partial_fit(batch)
                return "ran"
            except RuntimeError as e:
                return str(e)

        outcomes += run_threads(2, work)
    assert set(outcomes) <= {"ran", "Already borrowed"}
    assert builder.total_docs == outcomes.count("ran") * len(batch)
    if (os.cpu_count() or 1) > 1:
        assert "Already borrowed" in outcomes


# ------------------------------------------------- import and first use

def without_forced_gil_setting():
    """The environment without PYTHON_GIL: with PYTHON_GIL=0 the interpreter
    keeps the GIL off whatever a module declares, so only without it does
    importing a module that does not declare itself safe turn the GIL on."""
    env = dict(os.environ)
    env.pop("PYTHON_GIL", None)
    return env


def test_import_keeps_the_interpreter_lock_off():
    code = f"import sys, numpy, {MODULE}; print(sys._is_gil_enabled())"
    run = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code],
                         capture_output=True, text=True, timeout=120, env=without_forced_gil_setting())
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "False"


FIRST_USE = """
import importlib, logging, sys, threading
logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
barrier = threading.Barrier(16)
seen, failures = [], []

def first_use(k):
    try:
        barrier.wait()
        m = importlib.import_module("{module}")
        mode = m.NativeCleaningMode.Training if k % 2 else m.NativeCleaningMode.Inference
        cleaner = m.NativeTextCleaner(mode)
        v = m.NativeTfidfVectorizer(["a b c d", "a b c e", "b c d e"], m.NativeVectorizerParams(1.0, 1.0, False))
        shape, data, indices, indptr = v.transform(["a b c d e"])  # NumPy's table, on first use
        try:
            m.reverse_tokenize(x for x in [])  # the Sequence check, on first use
        except TypeError:
            pass
        seen.append((id(m), id(type(cleaner)), id(m.NativeCleaningMode.Training),
                     id(m.NativeCleaningMode.Inference), id(m.NativeTokenChunker),
                     shape, data.tobytes(), tuple(map(tuple, m.tokenize(["first use " * 3] * 3)))))
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=first_use, args=(k,)) for k in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not failures, failures
assert len(seen) == 16 and len(set(seen)) == 1, set(seen)
assert not sys._is_gil_enabled(), "the GIL was turned back on"
print("ok")
"""


@pytest.mark.parametrize("round_", range(REPEAT * 3))
def test_many_threads_import_and_first_use_at_once(round_):
    env = without_forced_gil_setting()
    run = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c",
                          textwrap.dedent(FIRST_USE).format(module=MODULE)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "ok"


@pytest.mark.parametrize("enabled", [True, False])
def test_overlapping_tokenize_calls_leave_the_collector_as_it_was(enabled):
    # tokenize pauses the cyclic collector while it builds its lists; calls
    # from many threads overlap, and the switch must end as the caller left it.
    gc.enable() if enabled else gc.disable()
    try:
        texts = POOL * 30
        expected = native.tokenize(texts)
        assert all(run_threads(THREADS, lambda k: all(native.tokenize(texts) == expected for _ in range(15))))
        assert gc.isenabled() == enabled
    finally:
        gc.enable()
