"""An independent model of TF-IDF fitting over token-ID n-grams.

Written from the definitions, not from the extension's code: n-gram keys as
Python ints, document frequencies with collections.Counter, thresholds and
weights in NumPy float32 arithmetic, and the C library's own single-precision
logarithm (logf) and square root (sqrtf) through ctypes, so that results can be
compared bit for bit.
"""
from __future__ import annotations

import ctypes
import math
from collections import Counter
from pathlib import Path

import numpy as np

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.sqrtf.restype = ctypes.c_float
_libm.sqrtf.argtypes = [ctypes.c_float]

F32 = np.float32
U64_MAX = 2**64 - 1
SIZES = (2, 3, 4)


def logf(x) -> np.float32:
    return F32(_libm.logf(float(F32(x))))


def sqrtf(x) -> np.float32:
    return F32(_libm.sqrtf(float(F32(x))))


def ngram_key(window) -> int:
    """Token i of the first four in bits 32i..32i+31; the rest are dropped."""
    key = 0
    for i, t in enumerate(window[:4]):
        key |= int(t) << (32 * i)
    return key


def ngram_counts(tokens, sizes=SIZES) -> Counter:
    counts = Counter()
    for n in sizes:
        if n == 0:
            continue
        for s in range(len(tokens) - n + 1):
            counts[ngram_key(tokens[s:s + n])] += 1
    return counts


def _saturating_u64(x: np.float32) -> int:
    if math.isnan(x) or x < 0:
        return 0
    if x >= F32(2.0**64):
        return U64_MAX
    return int(x)


def df_threshold(value: float, n_docs: int, upper: bool) -> int:
    v = F32(value)
    proportional = v <= F32(1.0) if upper else v < F32(1.0)
    if proportional:
        with np.errstate(over="ignore"):
            product = F32(F32(n_docs) * v)
        return _saturating_u64(F32(np.ceil(product)))
    return _saturating_u64(v)


class Fit:
    """A fitted model: sorted vocabulary keys, IDF weights, and the matrix."""

    def __init__(self, docs_counts, min_df, max_df, sublinear):
        n = len(docs_counts)
        df = Counter()
        for counts in docs_counts:
            df.update(counts.keys())
        lo = df_threshold(min_df, n, upper=False)
        hi = df_threshold(max_df, n, upper=True)
        self.keys = sorted(k for k, f in df.items() if lo <= f <= hi)
        self.column = {k: i for i, k in enumerate(self.keys)}
        self.sublinear = sublinear
        p = F32(F32(n) + F32(1.0))
        weight_of_df = {}
        self.idf = np.empty(len(self.keys), dtype=F32)
        for i, k in enumerate(self.keys):
            f = df[k]
            if f not in weight_of_df:
                weight_of_df[f] = F32(logf(F32(p / F32(F32(f) + F32(1.0)))) + F32(1.0))
            self.idf[i] = weight_of_df[f]

    def counts_matrix(self, docs_counts):
        indptr = [0]
        indices, data = [], []
        for counts in docs_counts:
            row = sorted((self.column[k], c) for k, c in counts.items() if k in self.column)
            indices.extend(c for c, _ in row)
            data.extend(v for _, v in row)
            indptr.append(len(indices))
        return (np.asarray(indptr, dtype=np.uint64), np.asarray(indices, dtype=np.uint64),
                np.asarray(data, dtype=np.float64).astype(F32))

    def weigh(self, indptr, indices, counts):
        """Sublinear tf, times IDF, then each row divided by sqrtf of its
        sequentially accumulated f32 sum of squares."""
        x = counts.astype(F32).copy()
        if self.sublinear:
            positive = x > 0
            uniq = np.unique(x[positive])
            table = {float(u): F32(logf(u) + F32(1.0)) for u in uniq}
            x[positive] = np.array([table[float(v)] for v in x[positive]], dtype=F32)
        x = (x * self.idf[indices.astype(np.int64)]).astype(F32)
        squares = (x * x).astype(F32)
        for r in range(len(indptr) - 1):
            b, e = int(indptr[r]), int(indptr[r + 1])
            if b == e:
                continue
            # add.accumulate is strictly sequential, unlike sum (pairwise).
            sumsq = np.add.accumulate(squares[b:e], dtype=F32)[-1]
            if sumsq > 0:
                x[b:e] = (x[b:e] / sqrtf(sumsq)).astype(F32)
        return x

    def transform(self, docs_counts):
        indptr, indices, counts = self.counts_matrix(docs_counts)
        return indptr, indices, self.weigh(indptr, indices, counts)


def o200k_encoding():
    """tiktoken's o200k_base built from the vocabulary file next to the repository."""
    import tiktoken
    import tiktoken_ext.openai_public as public
    from tiktoken.load import load_tiktoken_bpe

    local = Path(__file__).resolve().parents[2].parent / "shared" / "data" / "o200k_base.tiktoken"
    original = public.load_tiktoken_bpe
    public.load_tiktoken_bpe = lambda url, expected_hash=None: load_tiktoken_bpe(str(local), expected_hash)
    try:
        spec = public.o200k_base()
    finally:
        public.load_tiktoken_bpe = original
    spec["special_tokens"] = {}
    return tiktoken.Encoding(**spec)
