"""Module entry and the calling conventions shared by every function."""
import gc
import importlib
import random
import subprocess
import sys
import textwrap

import pytest

import _vornik_preprocessing_native_bindings as native

MODULE = "_vornik_preprocessing_native_bindings"


def test_module_attributes():
    assert native.__version__ == "0.6.0-alpha.4"
    assert native.__doc__ == ""
    assert native.__all__ == ["__version__", "NativeVectorizerParams", "NativeTfidfVectorizer",
                              "NativeTfidfVectorizerBuilder", "NativeTokenChunker", "NativeCleaningMode",
                              "NativeTextCleaner", "tokenize", "reverse_tokenize"]
    for name in ("tokenize", "reverse_tokenize"):
        fn = getattr(native, name)
        assert fn.__module__ == MODULE
        assert fn.__self__ is native


def test_function_docstrings():
    assert native.tokenize.__text_signature__ == "(text)"
    assert native.tokenize.__doc__ == ("Encode text into BPE token IDs\n"
                                       "This is a utility function to expose tokenization to Python.")
    assert native.reverse_tokenize.__text_signature__ == "(tokens)"
    assert native.reverse_tokenize.__doc__ == "Decode BPE token IDs back to text"


class CustomError(Exception):
    pass


class FailingSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise CustomError("boom")


class LyingSequence:
    """Claims 2**62 items but yields three."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return ["a", "b", "c"][i]
        raise IndexError


class BadLen:
    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        if i < 2:
            return "xy"[i]
        raise IndexError


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


ARGUMENT_ERRORS = [
    # (call, exception type, message)
    (lambda: native.tokenize(), TypeError, "tokenize() missing 1 required positional argument: 'text'"),
    (lambda: native.tokenize([], []), TypeError, "tokenize() takes 1 positional arguments but 2 were given"),
    (lambda: native.tokenize(texts=[]), TypeError, "tokenize() got an unexpected keyword argument 'texts'"),
    (lambda: native.tokenize([], text=[]), TypeError, "tokenize() got multiple values for argument 'text'"),
    (lambda: native.tokenize("abc"), TypeError, "argument 'text': Can't extract `str` to `Vec`"),
    (lambda: native.tokenize([1]), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda: native.tokenize([None]), TypeError, "argument 'text': 'None' is not an instance of 'str'"),
    (lambda: native.tokenize(x for x in []), TypeError,
     "argument 'text': 'generator' object is not an instance of 'Sequence'"),
    (lambda: native.tokenize({"a"}), TypeError, "argument 'text': 'set' object is not an instance of 'Sequence'"),
    (lambda: native.tokenize(None), TypeError, "argument 'text': 'None' is not an instance of 'Sequence'"),
    (lambda: native.tokenize(1.5), TypeError, "argument 'text': 'float' object is not an instance of 'Sequence'"),
    (lambda: native.tokenize(["\ud800"]), UnicodeEncodeError, None),
    (lambda: native.tokenize(FailingSequence()), CustomError, "boom"),
    (lambda: native.reverse_tokenize(), TypeError, "reverse_tokenize() missing 1 required positional argument: 'tokens'"),
    (lambda: native.reverse_tokenize([1], [2], [3]), TypeError,
     "reverse_tokenize() takes 1 positional arguments but 3 were given"),
    (lambda: native.reverse_tokenize([1.0]), TypeError,
     "argument 'tokens': 'float' object cannot be interpreted as an integer"),
    (lambda: native.reverse_tokenize(["1"]), TypeError,
     "argument 'tokens': 'str' object cannot be interpreted as an integer"),
    (lambda: native.reverse_tokenize("12"), TypeError, "argument 'tokens': Can't extract `str` to `Vec`"),
    (lambda: native.reverse_tokenize(7), TypeError, "argument 'tokens': 'int' object is not an instance of 'Sequence'"),
    (lambda: native.reverse_tokenize([-1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: native.reverse_tokenize([2**32]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: native.reverse_tokenize([2**70]), OverflowError, None),
    (lambda: native.reverse_tokenize([Index(-5)]), OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("call,exc_type,message", ARGUMENT_ERRORS)
def test_argument_errors(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_wrapped_type_error_keeps_cause():
    class Raising:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("outer") from e

    with pytest.raises(TypeError) as info:
        native.reverse_tokenize([Raising()])
    assert str(info.value) == "argument 'tokens': outer"
    assert isinstance(info.value.__cause__, KeyError)


def test_type_error_subclass_is_not_wrapped():
    class MyTypeError(TypeError):
        pass

    class Raising:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError) as info:
        native.reverse_tokenize([Raising()])
    assert str(info.value) == "mine"


@pytest.mark.parametrize("seq,expected", [
    (LyingSequence(), [[64], [65], [66]]),
    (BadLen(), [[87], [88]]),
    (("a", "b"), [[64], [65]]),
    (["a"], [[64]]),
])
def test_length_hint_is_only_a_hint(seq, expected):
    # Whatever the sequence claims, the items it yields are what gets encoded.
    assert native.tokenize(seq) == expected


@pytest.mark.parametrize("tokens,expected", [
    (b"\x01\x02", '"#'),
    ([True, Index(3)], '"$'),
    ((1, 2), '"#'),
    (bytearray(b"\x05"), "&"),
])
def test_bytes_and_index_objects_pass_as_token_ids(tokens, expected):
    assert native.reverse_tokenize(tokens) == expected


def test_crude_fuzz_of_the_calling_machinery():
    rng = random.Random(7)
    pool = [None, 0, -1, 2**64, 1.5, "s", b"b", [], [1], ["x"], (1, "x"), {1: 2}, {1}, object(),
            iter([1]), LyingSequence(), BadLen(), FailingSequence(), [[1, 2], [3]], [b"ab"], Index(2)]
    names = ["text", "tokens", "texts", "", "x" * 100]
    for _ in range(3000):
        fn = rng.choice([native.tokenize, native.reverse_tokenize])
        args = [rng.choice(pool) for _ in range(rng.randint(0, 3))]
        kwargs = {rng.choice(names): rng.choice(pool) for _ in range(rng.randint(0, 2))}
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError, OverflowError, CustomError):
            pass  # the documented failures; anything else (SystemError, ...) fails the test
    gc.collect()
    assert native.reverse_tokenize(native.tokenize(["still works"])[0]) == "still works"


def test_reimport_succeeds_in_a_fresh_interpreter():
    code = textwrap.dedent(f"""
        import sys, importlib
        import {MODULE} as a
        del sys.modules["{MODULE}"]
        import {MODULE} as b
        assert a is not b
        assert b.__all__[0] == "__version__"
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_import_fails_cleanly_without_logging():
    code = textwrap.dedent(f"""
        import sys
        sys.modules["logging"] = None
        try:
            import {MODULE}
        except Exception as e:
            print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ImportError Failed to initialize python logging"


def test_records_flow_through_the_first_bridge_after_reimport():
    # The second import keeps the bridge installed by the first; records of the
    # library keep reaching Python's logging, with the fields rendered in order.
    code = textwrap.dedent(f"""
        import logging, sys
        import {MODULE}
        del sys.modules["{MODULE}"]
        import {MODULE} as again
        seen = []
        class Collect(logging.Handler):
            def emit(self, r):
                seen.append((r.name, r.levelno, r.getMessage()))
        logger = logging.getLogger("vornik_preprocessing.pre_processor.tokenizer")
        logger.addHandler(Collect())
        logger.setLevel(logging.DEBUG)
        again.tokenize(["a b"])
        for record in seen:
            print(record)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == ("('vornik_preprocessing.pre_processor.tokenizer', 10, "
                        "'tokenize; num_texts=1 use_parallel=false')")
    assert "Using sequential tokenization num_texts=1" in out.stdout



@pytest.mark.parametrize("call", [
    "m.tokenize(['a b'])",
    "m.NativeTfidfVectorizer(['a b c', 'a b d'], m.NativeVectorizerParams(1.0, 1.0, False))",
    "m.NativeTfidfVectorizer.fit_transform(['a b c', 'a b d'], m.NativeVectorizerParams(1.0, 1.0, False))",
])
def test_a_raising_logger_fails_the_call_with_its_own_error(call):
    # The bridge leaves a logger's exception on the calling thread; the call must
    # report it as such rather than returning a result with an exception set
    # (which the interpreter would turn into SystemError).
    code = textwrap.dedent(f"""
        import logging
        import {MODULE} as m
        class Boom(Exception):
            pass
        class Raising(logging.Handler):
            def emit(self, record):
                raise Boom(record.getMessage())
        root = logging.getLogger("vornik_preprocessing")
        root.setLevel(logging.DEBUG)
        root.addHandler(Raising())
        root.propagate = False
        try:
            {call}
            print("returned")
        except Boom:
            print("Boom")
        except SystemError as e:
            print("SystemError", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Boom"
