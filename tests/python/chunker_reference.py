"""A plain Python model of the token chunker, used as the reference in tests
and benchmarks.

It follows the windowing rules step by step with Python's unbounded ints,
masking to 64 bits exactly where the native code wraps (chunk_size - overlap,
2 * overlap and step * n), and cuts windows by slicing lists.
"""

MASK = (1 << 64) - 1
MAX_GROWTH = 50


class ZeroStepError(ValueError):
    """chunk_size equals overlap and the sequence is longer than chunk_size."""


def window_bounds(chunk_size, overlap, min_chunk_size, length):
    """The [start, end) pairs of the windows of a sequence of `length` tokens."""
    C, O, M, L = chunk_size, overlap, min_chunk_size, length
    if L <= C:
        return [(0, L)]
    step = (C - O) & MASK
    if step == 0:
        raise ZeroStepError(f"chunk_size == overlap == {C} with {L} tokens")

    n = -(-(L - C) // step)
    rest = max(L - ((step * n) & MASK), 0)
    planned = n + 1 if n == 0 or rest >= M else n
    if planned == 1:
        return [(0, L)]

    k = planned - 1
    best_size, best_overlap, best_error = C, O, MASK
    limit = (2 * O) & MASK
    m = min(C + MAX_GROWTH, L)
    while m >= M:
        q = (L - m) // k
        o = max(m - q, 0)
        if o < m and o <= limit:
            error = (L - m) % k
            if error < best_error:
                best_size, best_overlap, best_error = m, o, error
                if error == 0:
                    break
        m -= 1

    size = min(best_size, L)
    ov = min(best_overlap, size)
    stride = size - ov
    windows = []
    start = 0
    while True:
        end = min(start + size, L)
        if start == 0 or end - start >= M:  # the first window is always kept
            windows.append((start, end))
        if best_overlap >= size:
            break
        start += stride
        if start >= L:
            break
    return windows


def chunk(chunk_size, overlap, min_chunk_size, tokens):
    return [tokens[s:e] for s, e in window_bounds(chunk_size, overlap, min_chunk_size, len(tokens))]


def chunk_batch(chunk_size, overlap, min_chunk_size, sequences):
    return [chunk(chunk_size, overlap, min_chunk_size, s) for s in sequences]
