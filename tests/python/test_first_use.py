"""Process-wide lookups made on first use, raced from several threads."""
import subprocess
import sys
import textwrap

MODULE = "_vornik_preprocessing_native_bindings"


def test_sequence_check_first_used_from_two_threads_while_the_import_yields():
    # The first non-sequence argument makes the module import collections.abc.
    # Here that import sleeps (letting the other thread in), so a lock held
    # across it would deadlock the two threads.
    code = textwrap.dedent(f"""
        import _collections_abc, importlib.abc, importlib.util, sys, threading, time
        import {MODULE} as native
        del sys.modules["collections.abc"]

        # Finds collections.abc slowly, then hands out the module that
        # collections made it from (some CPython releases ship no file for it).
        class SlowFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, name, path, target=None):
                if name == "collections.abc":
                    time.sleep(0.5)
                    return importlib.util.spec_from_loader(name, self)
                return None

            def create_module(self, spec):
                return _collections_abc

            def exec_module(self, module):
                pass

        sys.meta_path.insert(0, SlowFinder())
        out = []

        def call():
            try:
                native.reverse_tokenize(x for x in [])
            except TypeError as e:
                out.append(str(e))

        threads = [threading.Thread(target=call) for _ in range(2)]
        for t in threads:
            t.start()
            time.sleep(0.1)
        for t in threads:
            t.join()
        print(out)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    message = "argument 'tokens': 'generator' object is not an instance of 'Sequence'"
    assert run.stdout.strip() == repr([message, message])
