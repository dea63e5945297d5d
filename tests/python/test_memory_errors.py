"""Running out of memory inside a long call is a MemoryError, never a crash, and
the module keeps working afterwards. Each case runs in a fresh interpreter with
a capped address space."""
import subprocess
import sys
import textwrap

import pytest

MODULE = "_vornik_preprocessing_native_bindings"

CASES = {
    "fit": """
        texts = [" ".join(str(i * 7919 + j) for j in range(2000)) for i in range(3000)]
        big = lambda: m.NativeTfidfVectorizer(texts, m.NativeVectorizerParams(1.0, 1.0, False))
        small = lambda: m.NativeTfidfVectorizer(["a b c", "a b d"], m.NativeVectorizerParams(1.0, 1.0, False)).num_features
    """,
    # A table that fails to grow from empty used to abort the process in
    # "free(): invalid pointer" from a pool thread.
    "fit_growing": """
        import numpy
        docs = ["doc %d alpha beta %d gamma" % (i, 3 * i) * 20 for i in range(256000)]
        def big():
            for n in (1000, 4000, 16000, 64000, 256000):
                m.NativeTfidfVectorizer(docs[:n], m.NativeVectorizerParams(1.0, 1.0, False))
        small = lambda: m.NativeTfidfVectorizer(["a b c", "a b d"], m.NativeVectorizerParams(1.0, 1.0, False)).num_features
    """,
    "clean_batch": """
        cleaner = m.NativeTextCleaner(m.NativeCleaningMode.Inference)
        texts = ["&amp; " * 4_000_000] * 64
        big = lambda: cleaner.clean_batch(texts)
        small = lambda: cleaner.clean_batch(["a&amp;b"])
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_out_of_memory_is_a_memory_error(case):
    code = textwrap.dedent(f"""
        import resource
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
    """) + textwrap.dedent(CASES[case]) + textwrap.dedent("""
        resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
        try:
            big()
            print("completed")
        except MemoryError:
            print("MemoryError")
        print(small())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[0] == "MemoryError"
    assert len(lines) == 2
