"""How matrix results find NumPy: once per process, by NumPy's major version,
retried after a failure. Each case runs in a fresh process, since a successful
lookup is kept for the life of the process."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import sys, threading, types
    import _vornik_preprocessing_native_bindings as native
    v = native.NativeTfidfVectorizer(["alpha beta gamma", "beta gamma"], native.NativeVectorizerParams(1.0, 1.0, False))
    print(v.num_features)
    def attempt(call=lambda: v.transform(["alpha beta gamma"])):
        try:
            result = call()
        except Exception as e:
            print("ERR", type(e).__name__, e)
            return None
        print("OK", result[0] if isinstance(result[0], tuple) else result[1][0])
        return result
""")


def run(body):
    script = PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    first, *lines = out.stdout.strip().splitlines()
    # Results name the vocabulary size, so tests compare against it.
    return [line.replace(f", {first})", ", V)") for line in lines]


def test_missing_numpy_fails_then_is_retried():
    lines = run("""
        sys.modules["numpy"] = None          # import of numpy now fails
        print(v.num_features > 0)            # fitting and properties need no NumPy
        attempt()
        attempt(lambda: native.NativeTfidfVectorizer.fit_transform(["a b"], native.NativeVectorizerParams(1.0, 1.0, False)))
        del sys.modules["numpy"]
        attempt()
    """)
    assert lines[0] == "True"
    prefix = "ERR RuntimeError Failed to access NumPy array API capsule: "
    assert lines[1].startswith(prefix) and "numpy" in lines[1][len(prefix):]
    assert lines[2].startswith(prefix)
    assert lines[3] == "OK (1, V)"


def test_numpy_1_route_uses_numpy_core():
    lines = run("""
        import numpy
        import numpy._core.multiarray as real
        used = []
        class Core(types.ModuleType):
            def __getattr__(self, name):
                if name == "_ARRAY_API":
                    used.append(self.__name__)
                    return real._ARRAY_API
                raise AttributeError(name)
        versions = []
        class OldVersion:
            def __init__(self, text):
                versions.append(text)
                self.major = 1
        numpy.lib.NumpyVersion = OldVersion
        sys.modules["numpy.core.multiarray"] = Core("numpy.core.multiarray")
        sys.modules["numpy._core.multiarray"] = Core("numpy._core.multiarray")
        first = attempt()
        attempt()
        print(used, versions == [numpy.__version__])
        print(first[1].dtype, first[2].dtype, first[3].dtype, len(first[3]), first[3][0], first[3][-1] == len(first[1]))
    """)
    assert lines[:2] == ["OK (1, V)", "OK (1, V)"]
    # Looked up once, through the 1.x package, with the version text as argument.
    assert lines[2] == "['numpy.core.multiarray'] True"
    assert lines[3] == "float32 uint64 uint64 2 0 True"


@pytest.mark.parametrize("major, expected", [
    ("256", "OverflowError: out of range integral type conversion attempted"),
    ("-1", "OverflowError: out of range integral type conversion attempted"),
    ("2**70", "OverflowError: out of range integral type conversion attempted"),
    ("'2'", "TypeError"),
])
def test_unusable_major_version(major, expected):
    lines = run(f"""
        import numpy
        real = numpy.lib.NumpyVersion
        numpy.lib.NumpyVersion = lambda text: types.SimpleNamespace(major={major})
        attempt()
        numpy.lib.NumpyVersion = real
        attempt()
    """)
    assert lines[0].startswith("ERR RuntimeError Failed to access NumPy array API capsule: " + expected)
    assert lines[1] == "OK (1, V)"


@pytest.mark.parametrize("value", ["5", "None", "'capsule'"])
def test_array_api_must_be_a_capsule(value):
    lines = run(f"""
        import numpy, numpy._core.multiarray as real
        capsule = real._ARRAY_API
        real._ARRAY_API = {value}
        attempt()
        del real._ARRAY_API
        attempt()
        real._ARRAY_API = capsule
        attempt()
    """)
    assert lines[0].startswith("ERR RuntimeError Failed to access NumPy array API capsule: TypeError")
    assert lines[1].startswith("ERR RuntimeError Failed to access NumPy array API capsule: AttributeError")
    assert lines[2] == "OK (1, V)"


def test_concurrent_first_use():
    lines = run("""
        results = []
        barrier = threading.Barrier(16)
        def go():
            barrier.wait()
            results.append(v.transform(["alpha beta gamma"] * 50)[0])
        threads = [threading.Thread(target=go) for _ in range(16)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        print(len(results), set(results))
    """)
    assert lines == ["16 {(50, V)}"]


def test_fit_writes_its_rows_into_the_arrays_it_returns():
    # The arrays of fit_transform are created at their final size before the
    # weights are applied (the library writes the counts into them and weighs
    # them in place), and no other NumPy buffer of their size appears: NumPy
    # reports its data buffers to tracemalloc in a domain of their own.
    script = textwrap.dedent("""
        import logging, tracemalloc
        logger = logging.getLogger("vornik_preprocessing")
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        import numpy
        import _vornik_preprocessing_native_bindings as native
        NUMPY_DOMAIN = 389047
        texts = [" ".join(f"w{(i * 7 + j) % 97}" for j in range(40)) for i in range(3000)]
        params = native.NativeVectorizerParams(1.0, 1.0, False)
        seen = {}
        def numpy_blocks():
            snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.DomainFilter(True, NUMPY_DOMAIN)])
            return sorted(t.size for t in snapshot.traces)
        class AtWeighting(logging.Handler):
            def emit(self, record):
                if tracemalloc.is_tracing() and record.getMessage().startswith("Applying TF-IDF transformation"):
                    seen["blocks"] = numpy_blocks()
        logger.addHandler(AtWeighting())
        native.NativeTfidfVectorizer.fit_transform(texts[:10], params)  # NumPy looked up
        tracemalloc.start()
        before = numpy_blocks()
        v, (shape, data, indices, indptr) = native.NativeTfidfVectorizer.fit_transform(texts, params)
        after = numpy_blocks()
        tracemalloc.stop()
        def new_blocks(blocks):
            blocks = list(blocks)
            for size in before:
                blocks.remove(size)
            return sorted(blocks)
        sizes = sorted([data.nbytes, indices.nbytes, indptr.nbytes])
        print("sizes", len(data) > 10000, shape[0] == 3000)
        print("at weighting", new_blocks(seen["blocks"]) == sizes)
        print("after", new_blocks(after) == sizes)
        print("owned", all(a.base is None and a.flags.owndata and a.flags.writeable and a.flags.c_contiguous
                           for a in (data, indices, indptr)))
        print("dtypes", data.dtype.name, indices.dtype.str, indptr.dtype.str, int(indptr[0]),
              int(indptr[-1]) == len(data))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["sizes True True", "at weighting True", "after True", "owned True",
                                       "dtypes float32 <u8 <u8 0 True"]


def test_fit_transform_without_numpy_fails_and_retries():
    # The arrays are created in the middle of the fit: without NumPy the fit
    # fails with the lookup error, and it succeeds once NumPy is back.
    lines = run("""
        import numpy
        saved = sys.modules["numpy"]
        sys.modules["numpy"] = None
        call = lambda: native.NativeTfidfVectorizer.fit_transform(["a b c d"] * 1200, native.NativeVectorizerParams(1.0, 1.0, False))
        attempt(call)
        sys.modules["numpy"] = saved
        attempt(call)
    """)
    assert lines[0].startswith("ERR RuntimeError Failed to access NumPy array API capsule: ")
    assert lines[1].startswith("OK (1200, ")
