"""Every public call, on success and on each way it fails, repeated many times
with resident memory staying flat: a reference or a native buffer kept per
call shows up as growth."""
import gc
import os
import sys
import tempfile

import pytest

import _vornik_preprocessing_native_bindings as native

pytestmark = [
    pytest.mark.plain_memory,
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc"),
]

CALLS = 100_000
FIT_CALLS = 10_000  # each fit runs a pool job of about a millisecond
FILE_CALLS = 2_000  # each writes (and flushes) or reads a file
# A call that keeps a Python object alive adds one allocated block per call
# (sys.getallocatedblocks counts them exactly); one that keeps native memory
# adds resident memory: at least 2,000 bytes over 2,000 calls of even a small
# buffer, lost among allocator noise only below this bound.
ALLOWED_BLOCKS = 500
ALLOWED_GROWTH = 1 << 20


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Boom(Exception):
    pass


class FailingSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise Boom


def build_cases(tmp):
    P = native.NativeVectorizerParams
    params = P(1.0, 1.0, False)
    texts = ["the cat sat on the mat", "the dog sat on the log", "a cat and a dog"]
    v = native.NativeTfidfVectorizer(texts, params)
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Training)
    chunker = native.NativeTokenChunker(4, 1, 2)
    data, text = v.to_bytes(), v.to_json()
    zarc, json_path, missing = (os.path.join(tmp, n) for n in ("m.zarc", "m.json", "missing.zarc"))
    v.save(zarc)
    v.save(json_path)
    T = native.NativeTfidfVectorizer
    ok = None
    cases = {
        # module functions
        "tokenize": (lambda: native.tokenize(["hello world", ""]), ok),
        "tokenize bad item": (lambda: native.tokenize(["a", 1]), TypeError),
        "tokenize str": (lambda: native.tokenize("abc"), TypeError),
        "tokenize failing sequence": (lambda: native.tokenize(FailingSequence()), Boom),
        "reverse_tokenize": (lambda: native.reverse_tokenize([1, 2, 3]), ok),
        "reverse_tokenize out of vocabulary": (lambda: native.reverse_tokenize([1, 300_000]), ValueError),
        "reverse_tokenize negative": (lambda: native.reverse_tokenize([-1]), OverflowError),
        # parameters
        "params": (lambda: P(2.0, 0.5, True), ok),
        "params properties": (lambda: (params.ngram_range, params.min_df, params.max_df, params.sublinear_tf), ok),
        "params repr and str": (lambda: (repr(params), str(params)), ok),
        "params bad type": (lambda: P("x", 1.0, False), TypeError),
        # vectorizer
        "fit": (lambda: T(texts, params), ok),
        "fit bad params": (lambda: T(texts, P(0.0, 1.0, False)), ValueError),
        "fit_transform": (lambda: T.fit_transform(texts, params), ok),
        "transform": (lambda: v.transform(texts), ok),
        "transform bad": (lambda: v.transform([1]), TypeError),
        "vectorize_from_tokens": (lambda: v.vectorize_from_tokens([[1, 2, 3, 4]]), ok),
        "vectorize_from_tokens bad": (lambda: v.vectorize_from_tokens([[1, -2]]), OverflowError),
        "vectorizer properties": (lambda: (v.num_features, v.vocabulary, v.params), ok),
        "vectorizer repr and str": (lambda: (repr(v), str(v)), ok),
        "to_bytes": (v.to_bytes, ok),
        "to_json": (v.to_json, ok),
        "from_bytes": (lambda: T.from_bytes(data), ok),
        "from_bytes damaged": (lambda: T.from_bytes(data[:-1]), RuntimeError),
        "from_bytes bad type": (lambda: T.from_bytes(bytearray(data)), TypeError),
        "from_json": (lambda: T.from_json(text), ok),
        "from_json damaged": (lambda: T.from_json(text[:-1]), RuntimeError),
        "load refused extension": (lambda: T.load("m.txt"), ValueError),
        "save refused extension": (lambda: v.save("m.bin"), ValueError),
        # cleaner and chunker
        "clean": (lambda: cleaner.clean("Hello &amp; [1] world"), ok),
        "clean bad": (lambda: cleaner.clean(1), TypeError),
        "clean_batch": (lambda: cleaner.clean_batch(["a &amp; b", "c"]), ok),
        "is_training_mode": (cleaner.is_training_mode, ok),
        "cleaner new": (lambda: native.NativeTextCleaner(native.NativeCleaningMode.Inference), ok),
        "cleaner bad mode": (lambda: native.NativeTextCleaner(1), TypeError),
        "chunk": (lambda: chunker.chunk(list(range(20))), ok),
        "chunk bad": (lambda: chunker.chunk([1, "x"]), TypeError),
        "chunk_batch": (lambda: chunker.chunk_batch([list(range(20)), [1]]), ok),
        "chunk equal size and overlap": (lambda: native.NativeTokenChunker(3, 3, 1).chunk(list(range(9))), ValueError),
        "to_dict": (chunker.to_dict, ok),
        "chunker new bad": (lambda: native.NativeTokenChunker(-1), OverflowError),
    }
    fit_cases = {name: cases.pop(name) for name in ("fit", "fit_transform", "fit bad params")}
    file_cases = {
        "save zarc": (lambda: v.save(zarc), ok),
        "save json": (lambda: v.save(json_path), ok),
        "load zarc": (lambda: T.load(zarc), ok),
        "load json": (lambda: T.load(json_path), ok),
        "load missing": (lambda: T.load(missing), RuntimeError),
    }
    if hasattr(native, "NativeTfidfVectorizerBuilder"):
        B = native.NativeTfidfVectorizerBuilder
        open_builder = B(params)
        open_builder.partial_fit(texts)
        done = B(params)
        done.partial_fit(texts)
        done.finalize()

        def fit_and_finalize():
            b = B(params)
            b.partial_fit(texts)
            b.partial_fit([])
            return b.finalize()

        fit_cases["builder fit and finalize"] = (fit_and_finalize, ok)
        cases.update({
            "builder properties and repr": (lambda: (open_builder.total_docs, open_builder.raw_vocab_size,
                                                      repr(open_builder), repr(done)), ok),
            "builder partial_fit bad": (lambda: open_builder.partial_fit("abc"), TypeError),
            "builder partial_fit after finalize": (lambda: done.partial_fit(texts), RuntimeError),
            "builder finalize twice": (done.finalize, RuntimeError),
            "builder finalize empty": (lambda: B(params).finalize(), RuntimeError),
            "builder bad params": (lambda: B(P(1.0, 0.0, False)), ValueError),
        })
    return cases, fit_cases, file_cases


def run(call, expected, n):
    for _ in range(n):
        if expected is None:
            call()
        else:
            try:
                call()
            except expected:
                pass
            else:
                raise AssertionError("the call did not fail")


def growth_over(call, expected, n):
    """(allocated blocks, resident bytes) added by n calls."""
    gc.collect()
    blocks, before = sys.getallocatedblocks(), rss_bytes()
    run(call, expected, n)
    gc.collect()
    return sys.getallocatedblocks() - blocks, rss_bytes() - before


def too_much(growth):
    return growth[0] > ALLOWED_BLOCKS or growth[1] > ALLOWED_GROWTH


def test_no_call_keeps_memory_per_call():
    with tempfile.TemporaryDirectory() as tmp:
        cases, fit_cases, file_cases = build_cases(tmp)
        grown = {}
        for table, n in ((cases, CALLS), (fit_cases, FIT_CALLS), (file_cases, FILE_CALLS)):
            for name, (call, expected) in table.items():
                # Warm up caches, allocator pools and the pool threads' malloc
                # arenas, which settle only after some thousand fits.
                run(call, expected, n // 2)
                growth = growth_over(call, expected, n)
                if too_much(growth):
                    # An allocator may still take one step of fresh memory (a
                    # new arena or segment of a pool thread); memory kept per
                    # call grows again over the next n calls as well.
                    growth = growth_over(call, expected, n)
                    if too_much(growth):
                        grown[name] = growth
        assert not grown, f"(allocated blocks, resident bytes) grew: {grown}"


def test_the_check_sees_memory_kept_per_call():
    """Both measures catch a steady leak, in both windows: a Python object kept
    per call, and native memory kept per call (a fresh mapped page from the
    system, which no allocator can serve from memory it already holds)."""
    import ctypes
    import mmap

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    page = mmap.PAGESIZE
    kept_objects, kept_pages = [], []

    def keeps_an_object():
        kept_objects.append(object())

    def keeps_native_memory():
        address = libc.mmap(None, page, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
        kept_pages.append(address)
        ctypes.memset(address, 1, page)

    try:
        for call, measure in ((keeps_an_object, 0), (keeps_native_memory, 1)):
            run(call, None, 1_000)
            for _ in range(2):
                growth = growth_over(call, None, 2_000)
                assert too_much(growth) and growth[measure] > (ALLOWED_BLOCKS, ALLOWED_GROWTH)[measure], growth
    finally:
        for address in kept_pages:
            libc.munmap(address, page)
