"""NativeTokenChunker: windows, settings, argument handling, and agreement
with the plain Python model in chunker_reference.py."""
import gc
import random
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import chunker_reference as ref
from gil_probe import FREE_THREADED, counter_advance_during, needs_gil
import _vornik_preprocessing_native_bindings as native

Chunker = native.NativeTokenChunker
U64 = (1 << 64) - 1


def bounds_of(windows, tokens):
    """Recover [start, end) pairs from windows cut out of tokens = range(n)."""
    return [(w[0], w[-1] + 1) if w else (0, 0) for w in windows]


def regular(count, size, stride):
    return [(i * stride, i * stride + size) for i in range(count)]


# (settings, length, expected [start, end) pairs)
WINDOW_CASES = [
    ((), 0, [(0, 0)]),
    ((), 1, [(0, 1)]),
    ((), 150, [(0, 150)]),
    ((), 151, [(0, 151)]),
    ((), 164, [(0, 164)]),
    ((), 165, [(0, 97), (68, 165)]),
    ((), 285, [(0, 157), (128, 285)]),
    ((), 286, [(0, 158), (128, 286), (256, 286)]),
    ((), 300, [(0, 120), (90, 210), (180, 300), (270, 300)]),
    ((), 1000, regular(8, 146, 122)),
    ((), 10000, regular(74, 145, 135)),
    ((100, 100), 100, [(0, 100)]),
    ((150, 151, 30), 200, [(0, 200)]),
    ((150, 151, 0), 200, [(s, min(s + 199, 200)) for s in range(200)]),
    ((150, 15, 180), 1000, [(0, 150)]),
    ((10, 0, 5), 81, regular(8, 10, 10)),
    ((4, 1, 0), 10, [(0, 4), (3, 7), (6, 10), (9, 10)]),
    ((1, 0, 1), 3, [(0, 1), (1, 2), (2, 3)]),
    ((5, U64, 1), 20, regular(4, 17, 1) + [(s, 20) for s in range(4, 20)]),
    ((10, 1 << 63, 0), 100, [(0, 50), (50, 100)]),
    ((U64, 0, 30), 1000, [(0, 1000)]),
    ((150, 15, U64), 1000, [(0, 150)]),
]


@pytest.mark.parametrize("settings,length,expected", WINDOW_CASES)
def test_windows(settings, length, expected):
    tokens = list(range(length))
    chunker = Chunker(*settings)
    # The model agrees with the table, so the table and the model check each other.
    assert ref.window_bounds(*(list(settings) + [150, 15, 30][len(settings):]), length) == expected
    windows = chunker.chunk(tokens)
    assert [tokens[s:e] for s, e in expected] == windows
    assert chunker.chunk_batch([tokens]) == [windows]


# Settings chosen around the branch points of the plan, the search and the cut:
# zero and one, equal and crossing size/overlap, min above size, and values
# whose differences and doublings wrap around 2^64.
SIZES = [0, 1, 2, 3, 7, 10, 33, 150]


def setting_grid():
    for c in SIZES:
        overlaps = {0, 1, 2, c // 2, c - 1 if c else 0, c, c + 1, c + 7, 1 << 63, (1 << 63) + 3, U64 - 1, U64}
        mins = {0, 1, 2, 5, c // 2, c, c + 1, c + 60, U64}
        for o in sorted(overlaps):
            for m in sorted(mins):
                yield c, o, m


LENGTHS = list(range(0, 40)) + [59, 60, 61, 99, 100, 101, 149, 150, 151, 164, 165, 199, 200, 201, 257, 300, 401]


def test_differential_over_a_grid_of_settings():
    rng = random.Random(11)
    checked = 0
    for c, o, m in setting_grid():
        chunker = Chunker(c, o, m)
        sequences = []
        expected = []
        for length in LENGTHS:
            tokens = [rng.randrange(200_000) for _ in range(length)]
            try:
                want = ref.chunk(c, o, m, tokens)
            except ref.ZeroStepError:
                with pytest.raises(ValueError):
                    chunker.chunk(tokens)
                continue
            assert chunker.chunk(tokens) == want, (c, o, m, length)
            sequences.append(tokens)
            expected.append(want)
            checked += 1
        assert chunker.chunk_batch(sequences) == expected, (c, o, m)
    assert checked > 30_000


def random_settings(rng):
    c = rng.choice([rng.randrange(0, 20), rng.randrange(20, 400), 150])
    o = rng.choice([rng.randrange(0, c + 2), rng.randrange(0, 40), U64 - rng.randrange(0, 30),
                    (1 << 63) + rng.randrange(-3, 3), 15])
    m = rng.choice([0, 1, rng.randrange(0, c + 60), U64 - rng.randrange(0, 3), 30])
    return c, o, m


def test_differential_on_random_long_sequences():
    rng = random.Random(2024)
    for _ in range(150):
        c, o, m = random_settings(rng)
        chunker = Chunker(c, o, m)
        sequences = [[rng.randrange(1 << 32) if rng.random() < 0.1 else rng.randrange(200_000)
                      for _ in range(rng.choice([rng.randrange(0, 300), rng.randrange(300, 3000)]))]
                     for _ in range(rng.randrange(1, 12))]
        try:
            expected = ref.chunk_batch(c, o, m, sequences)
        except ref.ZeroStepError:
            with pytest.raises(ValueError):
                chunker.chunk_batch(sequences)
            continue
        got = chunker.chunk_batch(sequences)
        assert got == expected, (c, o, m)
        assert all(type(t) is int for windows in got for w in windows for t in w)


def test_large_batch_on_the_pool_matches_the_model():
    rng = random.Random(5)
    sequences = [[rng.randrange(200_000) for _ in range(rng.randrange(0, 2500))] for _ in range(1000)]
    for settings in [(150, 15, 30), (64, 8, 0), (20, 17, 1)]:
        assert Chunker(*settings).chunk_batch(sequences) == ref.chunk_batch(*settings, sequences)


def test_equal_size_and_overlap_fails_only_for_longer_sequences():
    chunker = Chunker(100, 100)
    assert chunker.chunk(list(range(100))) == [list(range(100))]
    with pytest.raises(ValueError) as info:
        chunker.chunk(list(range(101)))
    assert "overlap" in str(info.value)
    # One long sequence fails the whole batch, wherever it is.
    batch = [[1] * 50] * 300
    assert chunker.chunk_batch(batch) == [[[1] * 50]] * 300
    with pytest.raises(ValueError):
        chunker.chunk_batch(batch[:200] + [[1] * 101] + batch[200:])
    # The instance stays usable.
    assert chunker.chunk([7, 8]) == [[7, 8]]
    assert chunker.to_dict() == {"chunk_size": 100, "overlap": 100, "min_chunk_size": 30}


def test_batch_shapes():
    chunker = Chunker()
    assert chunker.chunk([]) == [[]]
    assert chunker.chunk_batch([]) == []
    assert chunker.chunk_batch([[1, 2, 3], []]) == [[[1, 2, 3]], [[]]]
    assert chunker.chunk_batch(([5],)) == [[[5]]]


@pytest.mark.parametrize("tokens", [
    (1, 2, 3),
    b"\x01\x02\x03",
    np.array([1, 2, 3], dtype=np.int64),
    [True, 2, np.uint32(3)],
])
def test_token_inputs_of_other_types(tokens):
    result = Chunker().chunk(tokens)
    assert result == [[1, 2, 3]]
    assert all(type(t) is int for t in result[0])
    assert Chunker().chunk_batch([tokens, tokens]) == [[[1, 2, 3]]] * 2


def test_results_are_fresh_lists():
    chunker = Chunker(4, 1, 0)
    tokens = list(range(10))
    first = chunker.chunk(tokens)
    first[0].append(99)
    first.append("x")
    assert chunker.chunk(tokens) == [[0, 1, 2, 3], [3, 4, 5, 6], [6, 7, 8, 9], [9]]
    assert tokens == list(range(10))


def test_to_dict_and_constructor_settings():
    assert Chunker().to_dict() == {"chunk_size": 150, "overlap": 15, "min_chunk_size": 30}
    assert Chunker(1, 2, 3).to_dict() == {"chunk_size": 1, "overlap": 2, "min_chunk_size": 3}
    assert Chunker(min_chunk_size=0, chunk_size=U64).to_dict() == {"chunk_size": U64, "overlap": 15,
                                                                    "min_chunk_size": 0}
    assert Chunker(True, False).to_dict() == {"chunk_size": 1, "overlap": 0, "min_chunk_size": 30}
    assert Chunker(np.uint64(U64), np.int8(3)).to_dict()["chunk_size"] == U64
    d = Chunker(7).to_dict()
    assert all(type(v) is int for v in d.values())
    assert Chunker(7).to_dict() is not d


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class LyingSequence:
    """Claims 2**62 items but yields three."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return i + 1
        raise IndexError


N = "NativeTokenChunker"
ARGUMENT_ERRORS = [
    (lambda: Chunker(1, 2, 3, 4), TypeError,
     f"{N}.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: Chunker(size=3), TypeError, f"{N}.__new__() got an unexpected keyword argument 'size'"),
    (lambda: Chunker(3, chunk_size=3), TypeError, f"{N}.__new__() got multiple values for argument 'chunk_size'"),
    (lambda: Chunker(-1), OverflowError, None),
    (lambda: Chunker(1, 1 << 64), OverflowError, None),
    (lambda: Chunker(1, 2, Index(-3)), OverflowError, None),
    (lambda: Chunker(1.5), TypeError, "argument 'chunk_size': 'float' object cannot be interpreted as an integer"),
    (lambda: Chunker(1, "2"), TypeError, "argument 'overlap': 'str' object cannot be interpreted as an integer"),
    (lambda: Chunker(1, 2, None), TypeError,
     "argument 'min_chunk_size': 'NoneType' object cannot be interpreted as an integer"),
    # Conversion stops at the first failing setting.
    (lambda: Chunker(None, "x"), TypeError,
     "argument 'chunk_size': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: Chunker().chunk(), TypeError, f"{N}.chunk() missing 1 required positional argument: 'tokens'"),
    (lambda: Chunker().chunk([], []), TypeError, f"{N}.chunk() takes 1 positional arguments but 2 were given"),
    (lambda: Chunker().chunk(token=[]), TypeError, f"{N}.chunk() got an unexpected keyword argument 'token'"),
    (lambda: Chunker().chunk("abc"), TypeError, "argument 'tokens': Can't extract `str` to `Vec`"),
    (lambda: Chunker().chunk(5), TypeError, "argument 'tokens': 'int' object is not an instance of 'Sequence'"),
    (lambda: Chunker().chunk(x for x in [1]), TypeError,
     "argument 'tokens': 'generator' object is not an instance of 'Sequence'"),
    (lambda: Chunker().chunk([1.0]), TypeError, "argument 'tokens': 'float' object cannot be interpreted as an integer"),
    (lambda: Chunker().chunk([1 << 32]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Chunker().chunk([-1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Chunker().chunk([1 << 70]), OverflowError, None),
    (lambda: Chunker().chunk_batch(), TypeError,
     f"{N}.chunk_batch() missing 1 required positional argument: 'token_sequences'"),
    (lambda: Chunker().chunk_batch(tokens=[]), TypeError,
     f"{N}.chunk_batch() got an unexpected keyword argument 'tokens'"),
    (lambda: Chunker().chunk_batch("ab"), TypeError, "argument 'token_sequences': Can't extract `str` to `Vec`"),
    (lambda: Chunker().chunk_batch([[1], "ab"]), TypeError,
     "argument 'token_sequences': Can't extract `str` to `Vec`"),
    (lambda: Chunker().chunk_batch([[1], 2]), TypeError,
     "argument 'token_sequences': 'int' object is not an instance of 'Sequence'"),
    (lambda: Chunker().chunk_batch([[None]]), TypeError,
     "argument 'token_sequences': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: Chunker().chunk_batch([[1 << 32]]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Chunker().chunk_batch([[-1]]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Chunker().to_dict(1), TypeError, None),
]


@pytest.mark.parametrize("call,exc_type,message", ARGUMENT_ERRORS)
def test_argument_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_unsigned_range_edges():
    assert Chunker(0, U64, U64).to_dict() == {"chunk_size": 0, "overlap": U64, "min_chunk_size": U64}
    assert Chunker(Index(U64)).to_dict()["chunk_size"] == U64
    with pytest.raises(OverflowError):
        Chunker(Index(1 << 64))


def test_lying_length_is_only_a_hint():
    assert Chunker().chunk(LyingSequence()) == [[1, 2, 3]]
    assert Chunker().chunk_batch([LyingSequence()]) == [[[1, 2, 3]]]


def test_class_object():
    assert native.__all__.index(N) < native.__all__.index("tokenize")
    assert Chunker.__module__ == "builtins"
    assert Chunker.__name__ == N and Chunker.__qualname__ == N
    assert Chunker.__text_signature__ == "(chunk_size=150, overlap=15, min_chunk_size=30)"
    assert Chunker.chunk.__text_signature__ == "($self, tokens)"
    assert Chunker.chunk.__doc__ == "Chunk a single token sequence"
    assert Chunker.chunk_batch.__text_signature__ == "($self, token_sequences)"
    assert Chunker.chunk_batch.__doc__ == "Chunk multiple token sequences in parallel"
    assert Chunker.to_dict.__text_signature__ == "($self)"
    assert Chunker.to_dict.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (Chunker,), {})
    assert repr(Chunker()).startswith("<builtins.NativeTokenChunker object at 0x")
    assert not gc.is_tracked(Chunker())


def test_concurrent_use_of_one_instance():
    chunker = Chunker(40, 6, 10)
    rng = random.Random(9)
    sequences = [[rng.randrange(200_000) for _ in range(rng.randrange(0, 700))] for _ in range(300)]
    expected = ref.chunk_batch(40, 6, 10, sequences)
    results = [None] * 8
    errors = []

    def work(i):
        try:
            for _ in range(5):
                results[i] = chunker.chunk_batch(sequences) if i % 2 else [chunker.chunk(s) for s in sequences]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(r == expected for r in results)


def test_results_hold_no_hidden_references():
    # Many distinct large token IDs: if any int object kept an extra reference,
    # its memory would stay allocated after the results are dropped.
    rng = random.Random(1)
    sequences = [[rng.randrange(200_000, 1 << 32) if i % 3 else rng.randrange(200_000) for i in range(2000)]
                 for _ in range(60)]
    chunker = Chunker()
    chunker.chunk_batch(sequences)  # warm up allocator pools
    gc.collect()
    tracemalloc.start()
    try:
        base, _ = tracemalloc.get_traced_memory()
        for _ in range(3):
            result = chunker.chunk_batch(sequences)
            single = [chunker.chunk(s) for s in sequences[:10]]
            del result, single
        gc.collect()
        now, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert now - base < 200_000


class MyInt(int):
    pass


def test_windows_hold_plain_ints_equal_to_the_converted_values():
    # Windows share the input's int objects only where those are exact ints of
    # the converted value; everything else becomes a plain int.
    tokens = [MyInt(5), True, np.int64(7), Index(8), 1 << 31, 9, (1 << 32) - 1, 0]
    for got in (Chunker(3, 1, 0).chunk(tokens), Chunker(3, 1, 0).chunk_batch([tokens, tuple(tokens)])[1]):
        assert got == ref.chunk(3, 1, 0, [5, 1, 7, 8, 1 << 31, 9, (1 << 32) - 1, 0])
        assert all(type(t) is int for w in got for t in w)


def test_a_list_changed_during_conversion_gives_the_converted_values():
    class Meddler:
        """Converts to 12, and meanwhile rewrites or empties the lists being converted."""

        def __init__(self, action):
            self.action = action

        def __index__(self):
            self.action()
            return 12

    tokens = [10, 11, None, 13, 14, 15]

    def rewrite():
        tokens[0] = 99
        tokens[4] = 98

    tokens[2] = Meddler(rewrite)
    if FREE_THREADED:
        # Other threads may change a list at any time there, so its items are
        # taken all at once before any is converted: the list as it was.
        assert Chunker(4, 2, 0).chunk(tokens) == ref.chunk(4, 2, 0, [10, 11, 12, 13, 14, 15])
    else:
        # Position 0 was converted before the change, position 4 after it.
        assert Chunker(4, 2, 0).chunk(tokens) == ref.chunk(4, 2, 0, [10, 11, 12, 13, 98, 15])

    tokens = [10, 11, None, 13, 14, 15]
    tokens[2] = Meddler(tokens.clear)
    converted = [10, 11, 12, 13, 14, 15] if FREE_THREADED else [10, 11, 12]
    assert Chunker(2, 1, 0).chunk(tokens) == ref.chunk(2, 1, 0, converted)

    first = [1, 2, 3, 4, 5]
    outer = [first, None]

    def swap():
        outer[0] = [7, 7, 7, 7, 7]
        first[1] = 70

    outer[1] = [Meddler(swap), 6]
    assert Chunker(2, 0, 1).chunk_batch(outer) == [ref.chunk(2, 0, 1, [1, 2, 3, 4, 5]), [[12, 6]]]

    outer = [[1, 2, 3], None, [4, 5, 6]]
    outer[1] = [Meddler(lambda: outer.clear())]
    expected = [ref.chunk(2, 0, 1, [1, 2, 3]), [[12]]]
    if FREE_THREADED:
        expected.append(ref.chunk(2, 0, 1, [4, 5, 6]))
    assert Chunker(2, 0, 1).chunk_batch(outer) == expected


@needs_gil
def test_chunk_batch_releases_the_interpreter_lock_and_chunk_keeps_it():
    # 100,001 tokens with chunk_size 100,000 and no overlap allowed: the size
    # search walks 50,000 sizes before it finds the two halves, so planning
    # 400 of them keeps the pool busy for several milliseconds. While the lock is
    # held, the counter cannot move at all.
    chunker = Chunker(100_000, 0, 0)
    sequences = [list(range(100_001))] * 400
    assert counter_advance_during(lambda: chunker.chunk_batch(sequences)) > 0
    assert counter_advance_during(lambda: [chunker.chunk(s) for s in sequences[:20]]) == 0
    assert chunker.chunk(sequences[0]) == [list(range(50_000)), list(range(50_000, 100_000)), [100_000]]
