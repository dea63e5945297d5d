"""Log records and the progress bar of tokenization, each in a fresh interpreter:
the logging bridge learns a logger's level once per process, and the progress
bar depends on what standard error is attached to."""
import json
import os
import pty
import select
import subprocess
import sys
import sysconfig
import textwrap

import pytest

MODULE = "_vornik_preprocessing_native_bindings"
TARGET = "vornik_preprocessing.pre_processor.tokenizer"
SOURCE = "src/pre_processor/tokenizer.cpp"

COLLECT = textwrap.dedent(f"""
    import json, logging, sys
    import {MODULE} as m
    records = []
    class Collect(logging.Handler):
        def emit(self, r):
            records.append([r.name, r.levelno, r.pathname, r.lineno, r.getMessage()])
    logger = logging.getLogger("{TARGET}")
    logger.addHandler(Collect())
    logger.propagate = False
""")


def run(code, env=None):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, **(env or {})})
    assert out.returncode == 0, out.stderr
    return out


def tokenize_records(texts_expr):
    code = COLLECT + textwrap.dedent(f"""
        logger.setLevel(logging.DEBUG)
        m.tokenize({texts_expr})
        print(json.dumps(records))
    """)
    return [tuple(r) for r in json.loads(run(code).stdout)]


def expected_records(n, parallel):
    t = (TARGET, 10, SOURCE)
    if parallel:
        return [(*t, 119, f"tokenize; num_texts={n} use_parallel=true"),
                (*t, 42, f"tokenize_texts_par; num_texts={n}"),
                (*t, 44, f"Using parallel tokenization num_texts={n}")]
    return [(*t, 119, f"tokenize; num_texts={n} use_parallel=false"),
            (*t, 76, f"tokenize_texts; num_texts={n}"),
            (*t, 78, f"Using sequential tokenization num_texts={n}")]


@pytest.mark.parametrize("texts_expr,n,parallel", [
    ("[]", 0, False),
    ("['x' * 400_000] * 7", 7, False),
    ("['a' * 124_999] * 7 + ['a' * 125_006]", 8, False),  # 999,999 bytes
    ("['a' * 125_000] * 8", 8, True),                     # 1,000,000 bytes
    ("['\u00e9' * 62_500] * 8", 8, True),                 # counted in UTF-8 bytes
    ("['ab'] * 999", 999, False),
    ("['ab'] * 1000", 1000, True),
])
def test_path_choice_and_its_records(texts_expr, n, parallel):
    assert tokenize_records(texts_expr) == expected_records(n, parallel)


def test_decode_warning_for_ids_that_end_inside_a_character():
    code = COLLECT + textwrap.dedent("""
        # A character that the encoding splits over several tokens.
        char = next(c for c in map(chr, range(0x1F300, 0x1FAFF)) if len(m.tokenize([c])[0]) >= 2)
        ids = [0] + m.tokenize([char])[0][:1]
        logger.setLevel(logging.WARNING)
        print(json.dumps({"ids": ids, "text": m.reverse_tokenize(ids), "clean": m.reverse_tokenize([0, 1]),
                          "records": records}))
    """)
    result = json.loads(run(code).stdout)
    assert result["text"] == "!\ufffd"
    assert result["clean"] == '!"'
    rendered = ", ".join(map(str, result["ids"]))
    assert [tuple(r) for r in result["records"]] == [
        (TARGET, 30, SOURCE, 146, f"Failed to decode token IDs, using replacement character tokens=[{rendered}]")]


def test_level_learned_before_the_first_record_stays():
    code = COLLECT + textwrap.dedent("""
        logger.setLevel(logging.WARNING)
        m.tokenize(["a"])
        logger.setLevel(logging.DEBUG)
        m.tokenize(["b"])
        m.reverse_tokenize([m.tokenize(['\U0001F980'])[0][0]])  # a Warn record still passes
        print(json.dumps(records))
    """)
    records = json.loads(run(code).stdout)
    assert [r[1] for r in records] == [30]


def test_raising_logger_fails_the_call_with_its_own_error():
    code = textwrap.dedent(f"""
        import logging
        import {MODULE} as m
        class Raising(logging.Logger):
            def isEnabledFor(self, level):
                raise KeyError("from isEnabledFor")
        logging.setLoggerClass(Raising)
        try:
            m.tokenize(["abc"])
        except KeyError as e:
            print("KeyError", e)
        logging.setLoggerClass(logging.Logger)
    """)
    assert run(code).stdout.strip() == "KeyError 'from isEnabledFor'"


# --- progress bar ---------------------------------------------------------------------------------

BAR_SCRIPT = textwrap.dedent(f"""
    import {MODULE} as m
    out = m.tokenize(["some text to encode"] * 3000)
    assert len(out) == 3000
    print("done")
""")


def run_with_stderr_on_pty(env):
    """Runs BAR_SCRIPT with standard error on a pseudo-terminal; returns what it wrote there."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-c", BAR_SCRIPT], stdout=subprocess.PIPE, stderr=slave,
                                env=env)
        os.close(slave)
        chunks = []
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the child closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        stdout, _ = proc.communicate(timeout=60)
        assert proc.returncode == 0
        assert stdout.strip() == b"done"
        return b"".join(chunks).decode("utf-8", "replace")
    finally:
        os.close(master)


def clean_env(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    env.update({k: v for k, v in changes.items() if v is not None})
    return env


def test_progress_bar_draws_on_a_terminal():
    shown = run_with_stderr_on_pty(clean_env(TERM="xterm-256color"))
    assert "Tokenizing texts in parallel" in shown
    assert "Parallel tokenization complete" in shown
    final = shown.rstrip("\r\n").split("\r")[-1]
    assert "Parallel tokenization complete [" in final
    assert "] 3000/3000 (" in final
    assert "\x1b[36m" + "#" * 40 in final  # a full bar in cyan
    assert shown.endswith("\n")            # left on screen


@pytest.mark.parametrize("env", [
    clean_env(TERM="xterm", NO_COLOR="1"),
    clean_env(TERM="xterm", NO_COLOR=""),
    clean_env(TERM="dumb"),
    clean_env(),
])
def test_progress_bar_hidden_by_environment(env):
    assert run_with_stderr_on_pty(env) == ""


def test_progress_bar_silent_when_stderr_is_not_a_terminal():
    out = run(BAR_SCRIPT, env={"TERM": "xterm"})
    assert out.stderr == ""


# --- first use and pool settings ------------------------------------------------------------------

def test_concurrent_first_use_builds_one_tokenizer():
    code = textwrap.dedent(f"""
        import threading
        import {MODULE} as m
        texts = ["first use from many threads", "\u4e2d\u6587", ""] * 400
        barrier = threading.Barrier(8)
        results = [None] * 8
        def work(k):
            barrier.wait()
            results[k] = (m.tokenize(texts), m.reverse_tokenize([0, 1, 2]))
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all(r == results[0] for r in results), "threads disagree"
        assert results[0][1] == '!"#'
        assert results[0][0] == [m.tokenize([t])[0] for t in texts]
        print("ok")
    """)
    assert run(code).stdout.strip() == "ok"


@pytest.mark.parametrize("settings", [{"VORNIK_NUM_THREADS": "1"}, {"VORNIK_NUM_THREADS": "3"},
                                      {"VORNIK_THREAD_STACK_SIZE": "262144"},
                                      {"VORNIK_NUM_THREADS": "zero", "VORNIK_THREAD_STACK_SIZE": "-1"},
                                      {"VORNIK_NUM_THREADS": "100000", "VORNIK_THREAD_STACK_SIZE": "1"},
                                      {"VORNIK_THREAD_STACK_SIZE": "99999999999999999999999"},
                                      {"VORNIK_THREAD_STACK_SIZE": "1099511627776"}])
def test_pool_settings_do_not_change_results(settings):
    code = textwrap.dedent(f"""
        import hashlib, random
        import {MODULE} as m
        rng = random.Random(4)
        texts = ["".join(rng.choice("ab \u4e2d\\n1'") for _ in range(rng.randint(0, 30))) for _ in range(2500)]
        out = m.tokenize(texts)
        assert out == [m.tokenize([t])[0] for t in texts]
        print(hashlib.sha256(repr(out).encode()).hexdigest())
    """)
    digests = {run(code, env=env).stdout for env in (settings, {})}
    assert len(digests) == 1


@pytest.mark.plain_memory
def test_running_out_of_memory_is_a_memory_error():
    # One 90 MB piece needs more working memory than a 2 GiB address space
    # leaves; the call must fail cleanly and the module keep working.
    code = textwrap.dedent(f"""
        import resource
        import {MODULE} as m
        m.tokenize(["warm up the pool"] * 1000)
        text = "\u4e2d\u6587" * 15_000_000
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        for texts in ([text], [text] * 8):
            try:
                m.tokenize(texts)
                print("encoded")
            except MemoryError:
                print("MemoryError")
        print(m.tokenize(["still works"]))
    """)
    lines = run(code).stdout.splitlines()
    assert lines[:2] == ["MemoryError", "MemoryError"]
    assert lines[2] == "[[53939, 5882]]"


@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="the free-threaded PyList_New of CPython 3.13 frees an unset item pointer "
                           "when it cannot allocate the items, and the interpreter then hangs at exit")
@pytest.mark.parametrize("threads", ["1", "4"])
def test_each_failed_allocation_while_building_results_is_a_memory_error(threads):
    # Every allocation the interpreter makes for one call is failed in turn,
    # from the first on, until the call succeeds. The call is the first to meet
    # its tokens' IDs, so their ints are made in it as well. Each try must give
    # a MemoryError and leave nothing that breaks when dropped; the call that
    # succeeds gives the lists a later, unhindered call gives.
    code = textwrap.dedent(f"""
        import gc, _testcapi
        import {MODULE} as m
        m.tokenize(["x"])
        texts = ["Hello, world! \u00dcn\u00efc\u00f6d\u00e9 \u4e2d\u6587 " * 20, "", "tokens and more tokens " * 300]
        texts = texts * 40 if {threads} > 1 else texts
        failures = 0
        while True:
            _testcapi.set_nomemory(failures, failures + 1)
            try:
                got = m.tokenize(texts)
            except MemoryError:
                failures += 1
                continue
            finally:
                _testcapi.remove_mem_hooks()
            break
        gc.collect()
        print(failures, got == m.tokenize(texts))
    """)
    failures, same = run(code, env={"VORNIK_NUM_THREADS": threads}).stdout.split()
    assert same == "True"
    assert int(failures) > 4096  # the ints of at least one new group of IDs were being made
