"""NativeVectorizerParams and the class machinery it shares with the other classes."""
import gc
import math
import os
import struct
import threading

import numpy as np
import pytest

P_NAME = "NativeVectorizerParams"


@pytest.fixture(scope="module")
def P(native):
    return native.NativeVectorizerParams


def f32(x):
    """The double that an f32 narrowing of x reads back as (independent of the module)."""
    return float(np.float32(x))


# --- float texts against numpy's shortest float32 digits ------------------------

def expected_plain(v):
    if np.isnan(v):
        return "NaN"
    return np.format_float_positional(v, unique=True, trim="-")


def expected_debug(v):
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    mag = np.abs(v)
    if mag >= np.float32(1e16) or (mag != 0 and mag < np.float32(1e-4)):
        mantissa, exponent = np.format_float_scientific(v, unique=True, trim="-").split("e")
        return f"{mantissa}e{int(exponent)}"
    return np.format_float_positional(v, unique=True, trim="0")


def random_f32_sample(n):
    rng = np.random.default_rng(20240611)
    bits = rng.integers(0, 2**32, size=n, dtype=np.uint64).astype(np.uint32)
    bits[: n // 8] &= np.uint32(0x807FFFFF)  # subnormals (and zeros)
    bits[n // 8: n // 4] = (bits[n // 8: n // 4] & np.uint32(0x80FFFFFF)) | np.uint32(0x3F000000)  # near 1
    special = np.array([0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
                        0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF],
                       dtype=np.uint32)
    return np.concatenate([special, bits]).view(np.float32)


def test_float_texts_are_shortest_round_trip_digits(P):
    values = random_f32_sample(120_000)
    bad = []
    for i in range(0, len(values), 2):
        a, b = values[i], values[i + 1]
        params = P(float(a), float(b), False)
        r = repr(params)
        lines = str(params).split("\n")
        got_plain = r[r.index("min_df=") + 7: r.index(", max_df=")], r[r.index("max_df=") + 7: r.index(", sublinear")]
        got_debug = lines[5][len("    min_df: "):-1], lines[6][len("    max_df: "):-1]
        for v, plain, debug in zip((a, b), got_plain, got_debug):
            if plain != expected_plain(v) or debug != expected_debug(v):
                bad.append((hex(np.array(v).view(np.uint32)), plain, expected_plain(v), debug, expected_debug(v)))
    assert bad == []


@pytest.mark.parametrize("value, plain, debug", [
    (1.0, "1", "1.0"),
    (0.1, "0.1", "0.1"),
    (0.01, "0.01", "0.01"),
    (1e-5, "0.00001", "1e-5"),
    (1.5e-5, "0.000015", "1.5e-5"),
    (0.0001, "0.0001", "0.0001"),
    (1e16, "10000000000000000", "1e16"),
    (1e20, "100000000000000000000", "1e20"),
    (1e-7, "0.0000001", "1e-7"),
    (-0.0, "-0", "-0.0"),
    (1e39, "inf", "inf"),
    (-1e39, "-inf", "-inf"),
    (float("nan"), "NaN", "NaN"),
    (2.0, "2", "2.0"),
])
def test_float_text_examples(P, value, plain, debug):
    params = P(value, 1.0, False)
    assert repr(params) == f"NativeVectorizerParams(ngram_range=(2, 4), min_df={plain}, max_df=1, sublinear_tf=false)"
    assert str(params).split("\n")[5] == f"    min_df: {debug},"


# --- constructor ---------------------------------------------------------------

class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __index__(self):
        return 3


class BadFloat:
    def __float__(self):
        raise ValueError("no float here")


@pytest.mark.parametrize("given, stored", [
    (0.1, f32(0.1)),
    (1, 1.0),
    (True, 1.0),
    (2**70, f32(2.0**70)),
    (FloatLike(0.25), 0.25),
    (IndexLike(), 3.0),
    (np.float64(0.3), f32(0.3)),
    (np.float32(0.3), f32(0.3)),
    (np.int64(7), 7.0),
    (1e39, math.inf),
    (-1e39, -math.inf),
    (3.40282356e38, 3.4028234663852886e38),  # rounds down to the largest f32
    (3.4028235677973366e38, math.inf),  # halfway to 2^128: ties to even, which is infinity
    (1 + 2**-24, 1.0),  # a tie: to even
    (1 + 3 * 2**-24, 1 + 2**-22),
    (5e-324, 0.0),
    (-5e-324, -0.0),
    (0.0, 0.0),
    (-1.0, -1.0),
])
def test_bounds_are_narrowed_to_f32(P, given, stored):
    params = P(given, given, False)
    for got in (params.min_df, params.max_df):
        assert type(got) is float
        assert struct.pack("<d", got) == struct.pack("<d", stored)


def test_nan_bounds_are_stored(P):
    params = P(float("nan"), float("nan"), True)
    assert math.isnan(params.min_df) and math.isnan(params.max_df)


class FakeNumpyBool:
    """A type that passes the NumPy boolean name rule."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = "bool"
FakeNumpyBool.__qualname__ = "bool"


def make_type(module, name, with_bool):
    namespace = {"__module__": module}
    if with_bool:
        namespace["__bool__"] = lambda self: True
    cls = type(name, (), namespace)
    return cls


@pytest.mark.parametrize("given, stored", [
    (True, True),
    (False, False),
    (np.bool_(True), True),
    (np.bool_(False), False),
    (np.True_, True),
    (FakeNumpyBool(False), False),
    (FakeNumpyBool(True), True),
    (make_type("numpy", "bool_", True)(), True),
])
def test_sublinear_tf_accepted(P, given, stored):
    assert P(1.0, 1.0, given).sublinear_tf is stored


@pytest.mark.parametrize("given, message", [
    (1, "argument 'sublinear_tf': 'int' object is not an instance of 'bool'"),
    (0, "argument 'sublinear_tf': 'int' object is not an instance of 'bool'"),
    (None, "argument 'sublinear_tf': 'None' is not an instance of 'bool'"),
    ("true", "argument 'sublinear_tf': 'str' object is not an instance of 'bool'"),
    (np.int8(1), "argument 'sublinear_tf': 'int8' object is not an instance of 'bool'"),
    (np.array([True]), "argument 'sublinear_tf': 'ndarray' object is not an instance of 'bool'"),
    (make_type("numpy.core", "bool_", True)(),
     "argument 'sublinear_tf': 'bool_' object is not an instance of 'bool'"),
    (make_type("numpy", "bool8", True)(), "argument 'sublinear_tf': 'bool8' object is not an instance of 'bool'"),
    (make_type("numpy", "bool", False)(),
     "argument 'sublinear_tf': object of type '<class 'numpy.bool'>' does not define a '__bool__' conversion"),
    (FakeNumpyBool(TypeError("inner")), "argument 'sublinear_tf': inner"),
])
def test_sublinear_tf_refused(P, given, message):
    with pytest.raises(TypeError) as info:
        P(1.0, 1.0, given)
    assert str(info.value) == message
    assert type(info.value) is TypeError


def test_errors_that_are_not_type_errors_pass_unchanged(P):
    with pytest.raises(ValueError, match="^boom$"):
        P(1.0, 1.0, FakeNumpyBool(ValueError("boom")))
    with pytest.raises(ValueError, match="^no float here$"):
        P(BadFloat(), 1.0, True)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        P(1.0, 2**1024, True)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "NativeVectorizerParams.__new__() missing 3 required positional arguments: "
             "'min_df', 'max_df', and 'sublinear_tf'"),
    ((1.0,), {}, "NativeVectorizerParams.__new__() missing 2 required positional arguments: "
                 "'max_df' and 'sublinear_tf'"),
    ((1.0, 1.0), {}, "NativeVectorizerParams.__new__() missing 1 required positional argument: 'sublinear_tf'"),
    ((1.0, 1.0, True, 4), {}, "NativeVectorizerParams.__new__() takes 3 positional arguments but 4 were given"),
    ((1.0, 1.0, True), {"min_df": 1.0},
     "NativeVectorizerParams.__new__() got multiple values for argument 'min_df'"),
    ((1.0, 1.0, True), {"mindf": 1.0}, "NativeVectorizerParams.__new__() got an unexpected keyword argument 'mindf'"),
    (("x", 1.0, True), {}, "argument 'min_df': must be real number, not str"),
    ((1.0, [], True), {}, "argument 'max_df': must be real number, not list"),
    ((None, "y", 1), {}, "argument 'min_df': must be real number, not NoneType"),  # first argument first
    ((1.0, FloatLike("no"), True), {}, "argument 'max_df': FloatLike.__float__ returned non-float (type str)"),
])
def test_constructor_argument_errors(P, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        P(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_in_any_order(P):
    params = P(sublinear_tf=True, max_df=0.5, min_df=2)
    assert (params.min_df, params.max_df, params.sublinear_tf) == (2.0, 0.5, True)
    params = P(0.25, sublinear_tf=False, max_df=3)
    assert (params.min_df, params.max_df, params.sublinear_tf) == (0.25, 3.0, False)


# --- representations --------------------------------------------------------------

@pytest.mark.parametrize("args, text", [
    ((0.0, -1.0, False), "NativeVectorizerParams(ngram_range=(2, 4), min_df=0, max_df=-1, sublinear_tf=false)"),
    ((0.1, 1.0, True), "NativeVectorizerParams(ngram_range=(2, 4), min_df=0.1, max_df=1, sublinear_tf=true)"),
    ((1e-5, 1e39, False),
     "NativeVectorizerParams(ngram_range=(2, 4), min_df=0.00001, max_df=inf, sublinear_tf=false)"),
    ((1e20, 1e-7, False),
     "NativeVectorizerParams(ngram_range=(2, 4), min_df=100000000000000000000, max_df=0.0000001, "
     "sublinear_tf=false)"),
])
def test_repr(P, args, text):
    assert repr(P(*args)) == text


@pytest.mark.parametrize("args, lines", [
    ((0.1, 1.0, True), ["    min_df: 0.1,", "    max_df: 1.0,", "    sublinear_tf: true,"]),
    ((1e-5, 1e39, False), ["    min_df: 1e-5,", "    max_df: inf,", "    sublinear_tf: false,"]),
    ((-0.0, float("nan"), False), ["    min_df: -0.0,", "    max_df: NaN,", "    sublinear_tf: false,"]),
])
def test_str(P, args, lines):
    expected = ["NativeVectorizerParams {", "    ngram_range: (", "        2,", "        4,", "    ),",
                *lines, "}"]
    assert str(P(*args)) == "\n".join(expected)


# --- properties -----------------------------------------------------------------

def test_properties(P):
    params = P(0.1, 0.95, True)
    assert params.ngram_range == (2, 4) and type(params.ngram_range) is tuple
    assert params.min_df == 0.10000000149011612
    assert params.max_df == f32(0.95)
    assert params.sublinear_tf is True
    for name in ("ngram_range", "min_df", "max_df", "sublinear_tf"):
        with pytest.raises(AttributeError):
            setattr(params, name, 1)
        assert getattr(P, name).__doc__ is None
    members = [k for k in P.__dict__ if k in ("ngram_range", "min_df", "max_df", "sublinear_tf")]
    assert members == ["ngram_range", "min_df", "max_df", "sublinear_tf"]


def test_shared_use_from_many_threads(P):
    params = P(0.5, 0.9, True)
    errors = []

    def reader():
        try:
            for _ in range(2000):
                assert params.min_df == 0.5
                assert repr(params).startswith("NativeVectorizerParams(")
                str(params)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# --- class object -------------------------------------------------------------------

def test_class_object(native, P):
    assert P.__module__ == "builtins"
    assert P.__name__ == P_NAME and P.__qualname__ == P_NAME
    assert P.__bases__ == (object,)
    assert P.__doc__ == ("Python wrapper for [`VectorizerParams`].\n\n"
                         "Configuration parameters for TF-IDF vectorization exposed to Python.")
    assert P.__text_signature__ == "(min_df, max_df, sublinear_tf)"
    Py_TPFLAGS_BASETYPE, Py_TPFLAGS_HAVE_GC = 1 << 10, 1 << 14
    assert P.__flags__ & (Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC) == 0
    assert not gc.is_tracked(P(1.0, 1.0, False))
    assert native.__all__.index(P_NAME) == 1  # right after __version__
    # created once: the module attribute is the same object every time
    assert native.NativeVectorizerParams is P


def test_cannot_be_subclassed(P):
    with pytest.raises(TypeError):
        type("Sub", (P,), {})


# --- memory -------------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def churn(P, n):
    for i in range(n):
        p = P(i * 0.5, 0.75, i & 1 == 0)
        p.ngram_range, p.min_df, p.max_df, p.sublinear_tf
        repr(p)
        str(p)


@pytest.mark.plain_memory
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_a_million_objects_keep_memory_flat(P):
    churn(P, 100_000)  # warm up allocator pools
    gc.collect()
    before = rss_bytes()
    churn(P, 1_000_000)
    gc.collect()
    growth = rss_bytes() - before
    # One leaked object per iteration would be at least 32 MB.
    assert growth < 8 * 1024 * 1024, growth
