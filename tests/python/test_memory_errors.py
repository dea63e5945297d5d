"""Running out of memory inside a long call is a MemoryError, never a crash, and
the module keeps working afterwards. Each case runs in a fresh interpreter with
a capped address space."""
import subprocess
import sys
import sysconfig
import textwrap

import pytest

MODULE = "_vornik_preprocessing_native_bindings"
pytestmark = pytest.mark.plain_memory

# cap(mb) caps the address space at mb MiB. A free-threaded interpreter's
# allocator reserves about a gigabyte of address space ahead of use (RSS stays
# small), so there the cap is mb MiB above what the process has reserved so far.
CAP = """
import resource, sysconfig
def cap(mb):
    limit = mb << 20
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        with open("/proc/self/statm") as f:
            limit += int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""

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
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # The free-threaded allocator reserves address space ahead of use and
        # grows into it, so where between the cap and the work the first
        # allocation fails depends on the core count: no cap fails these
        # calls reliably there.
        pytest.skip("an address-space cap does not bind reliably under the free-threaded allocator")
    code = CAP + textwrap.dedent(f"""
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
    """) + textwrap.dedent(CASES[case]) + textwrap.dedent("""
        cap(1536)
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


def run_capped(body, limit_mb=2048):
    code = CAP + textwrap.dedent(f"""
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
        cap({limit_mb})
    """) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.splitlines()


def test_windows_that_cannot_fit_fail_before_they_are_built():
    # 200,000 windows of up to 100,000 tokens: 120 GB of list slots. The size is
    # known before anything is built, so the call fails at once with its own
    # message (it used to fill memory until the process was killed).
    lines = run_capped("""
        tokens = list(range(200_000))
        chunker = m.NativeTokenChunker(100_000, 99_999, 1)
        for call in (lambda: chunker.chunk(tokens), lambda: chunker.chunk_batch([tokens[:1000], tokens])):
            try:
                call()
                print("completed")
            except MemoryError as e:
                print("MemoryError", e)
        print(len(m.NativeTokenChunker(100, 10, 5).chunk(tokens[:100_500])))
    """)
    assert lines == ["MemoryError not enough memory for the token windows"] * 2 + ["1675"]


def test_claimed_lengths_reserve_only_what_items_can_fill():
    # 100,000 references to one sequence that claims 2**62 items and yields 3:
    # room for claimed items is bounded per call, not per inner sequence.
    lines = run_capped("""
        class Lying:
            def __len__(self):
                return 2**62
            def __getitem__(self, i):
                if i < 3:
                    return 100 + i
                raise IndexError
        sequences = [Lying()] * 100_000
        print(len(m.NativeTokenChunker(2, 1, 1).chunk_batch(sequences)))
        v = m.NativeTfidfVectorizer(["a b c d e f"] * 3, m.NativeVectorizerParams(1.0, 1.0, False))
        print(v.vectorize_from_tokens(sequences)[0] == (100_000, v.num_features))
    """, limit_mb=1536)
    assert lines == ["100000", "True"]


def test_a_result_that_fails_partway_gives_back_every_reference():
    # Two texts of 48 million tokens each: the first result list is built and
    # filled, then there is no room for the second. The filled list is dropped
    # with the error, and the int it held 48 million times has exactly its
    # references from before the call (a miscount here once freed a shared int).
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("an address-space cap does not bind reliably under the free-threaded allocator")
    code = textwrap.dedent(f"""
        import resource, sys
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
        zebra = m.tokenize([" zebra"])[0][0]
        before = sys.getrefcount(zebra)
        text = " zebra" * 48_000_000
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        # Room for the token buffers (4 bytes a token, reserved for a quarter
        # of the text's bytes) and one list (8 bytes a token), not for two.
        limit = used + (1150 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            m.tokenize([text, text])
            print("completed")
        except MemoryError:
            print("MemoryError")
        print(sys.getrefcount(zebra) - before)
        print(m.tokenize([" zebra zebra"])[0] == [zebra] * 2)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["MemoryError", "0", "True"]
