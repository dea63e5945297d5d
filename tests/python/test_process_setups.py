"""The module in the process setups users take it to: forked workers and
interpreters other than the main one. Each case runs in a fresh interpreter."""
import subprocess
import sys
import textwrap

import pytest

MODULE = "_vornik_preprocessing_native_bindings"


def run(code, timeout=240):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_forked_children_use_every_call_after_the_parent_used_the_pool():
    # A child of fork() inherits the parent's pool bookkeeping but not its
    # threads; it used to hang on its first parallel call.
    out = run(f"""
        import multiprocessing, sys, warnings
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).resolve().parents[2] / 'bench')!r})
        import corpus
        import {MODULE} as m

        texts = corpus.texts(10000, seed=4)
        params = m.NativeVectorizerParams(1.0, 1.0, False)
        cleaner = m.NativeTextCleaner(m.NativeCleaningMode.Training)
        chunker = m.NativeTokenChunker(50, 5, 10)

        def work(_):
            tokens = m.tokenize(texts)
            cleaned = cleaner.clean_batch(texts[:2000])
            windows = chunker.chunk_batch(tokens[:2000])
            shape, data, indices, indptr = m.NativeTfidfVectorizer.fit_transform(texts[:3000], params)[1]
            return tokens, cleaned, windows, shape, data.tobytes(), indices.tobytes(), indptr.tobytes()

        expected = work(0)  # the parent runs every call on its pool first
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
            with multiprocessing.get_context("fork").Pool(4) as pool:
                results = pool.map_async(work, range(4)).get(timeout=180)
        assert all(r == expected for r in results), "a child's result differs"
        print("ok", len(results))
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["ok", "4"]


def test_a_second_interpreter_cannot_import_the_module():
    out = run(f"""
        import _interpreters, _testcapi
        import {MODULE}  # the main interpreter imports it as usual

        code = (
            "try:\\n"
            "    import {MODULE}\\n"
            "    result = 'imported'\\n"
            "except ImportError as e:\\n"
            "    result = 'ImportError: ' + str(e)\\n"
            "import os\\n"
            "os.write(1, (result + '\\\\n').encode())\\n"
        )
        # An interpreter that shares the main one's lock, then an isolated one.
        assert _testcapi.run_in_subinterp(code) == 0
        interp = _interpreters.create()
        _interpreters.run_string(interp, code)
        _interpreters.destroy(interp)
        import {MODULE} as m
        print(m.tokenize(["still works"]))
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert len(lines) == 3
    assert lines[0] == f"ImportError: {MODULE} can only be imported in the main interpreter"
    assert lines[1].startswith("ImportError: ")
    assert lines[2].startswith("[[")


@pytest.mark.parametrize("threads", ["1", "3"])
def test_the_pool_size_setting_does_not_limit_other_tbb_users(threads):
    # The pool runs in an arena of its own; oneTBB's process-wide limit stays
    # at least the CPU count, so another oneTBB user keeps its parallelism.
    out = run(f"""
        import ctypes, os
        os.environ["VORNIK_NUM_THREADS"] = {threads!r}
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 5000)
        tbb = ctypes.CDLL("libtbb.so.12")
        # oneTBB's C entry for global_control::active_value(max_allowed_parallelism).
        active = tbb._ZN3tbb6detail2r127global_control_active_valueEi
        active.restype = ctypes.c_size_t
        active.argtypes = [ctypes.c_int]
        print(active(0), len(os.sched_getaffinity(0)))
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    limit, cpus = map(int, out.stdout.split())
    assert limit >= cpus
