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
