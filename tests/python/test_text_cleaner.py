"""NativeTextCleaner and NativeCleaningMode: classes, rules, batches, hostile input."""
import sys
import threading

import pytest

import cleaner_corpus
import cleaner_reference

MODES = ("Training", "Inference")


@pytest.fixture(scope="module")
def cleaners(native):
    return {name: native.NativeTextCleaner(getattr(native.NativeCleaningMode, name)) for name in MODES}


# ---------------------------------------------------------------- the mode class

def test_mode_objects(native):
    Mode = native.NativeCleaningMode
    assert Mode.Training is Mode.Training
    assert Mode.Inference is Mode.Inference
    assert list(k for k in vars(Mode) if k in MODES) == ["Training", "Inference"]
    assert repr(Mode.Training) == "NativeCleaningMode.Training"
    assert str(Mode.Inference) == "NativeCleaningMode.Inference"
    assert (int(Mode.Training), int(Mode.Inference)) == (0, 1)
    assert Mode.Training != 0 and Mode.Training != Mode.Inference and Mode.Inference == Mode.Inference
    assert bool(Mode.Training) and bool(Mode.Inference)
    assert {Mode.Training: "t", Mode.Inference: "i"}[Mode.Training] == "t"
    assert hash(Mode.Training) == object.__hash__(Mode.Training)
    with pytest.raises(TypeError):
        Mode.Training < Mode.Inference
    with pytest.raises(TypeError):
        Mode()
    with pytest.raises(TypeError):
        [][Mode.Inference]  # no __index__
    assert Mode.__module__ == "builtins" and Mode.__qualname__ == "NativeCleaningMode"
    assert Mode.__doc__ is None


def test_classes_cannot_be_subclassed(native):
    for cls in (native.NativeCleaningMode, native.NativeTextCleaner):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_mode_objects_are_the_same_in_a_fresh_interpreter_with_threads():
    # Many threads reach the modes at once in a fresh process: all see one object per mode.
    import subprocess
    code = (
        "import threading, _vornik_preprocessing_native_bindings as m\n"
        "seen=[]\n"
        "def f():\n"
        "    c=m.NativeTextCleaner(m.NativeCleaningMode.Training)\n"
        "    seen.append((id(m.NativeCleaningMode.Training), c.clean(' a ')))\n"
        "ts=[threading.Thread(target=f) for _ in range(16)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "assert len(set(seen)) == 1, seen\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=None)


# ---------------------------------------------------------------- the cleaner class

def test_cleaner_class_surface(native, cleaners):
    cls = native.NativeTextCleaner
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(mode)"
    assert cls.__doc__ == ""
    assert cls.clean.__text_signature__ == "($self, text)"
    assert cls.clean.__doc__ == "Clean a single text string"
    assert cls.clean_batch.__text_signature__ == "($self, texts)"
    assert cls.clean_batch.__doc__ == "Clean multiple texts in parallel"
    assert cls.is_training_mode.__text_signature__ == "($self)"
    assert cls.is_training_mode.__doc__ is None
    assert cleaners["Training"].is_training_mode() is True
    assert cleaners["Inference"].is_training_mode() is False
    assert native.NativeTextCleaner(mode=native.NativeCleaningMode.Inference).is_training_mode() is False
    assert type(repr(cleaners["Training"])) is str


@pytest.mark.parametrize("call, error", [
    (lambda n: n.NativeTextCleaner(0),
     "argument 'mode': 'int' object is not an instance of 'NativeCleaningMode'"),
    (lambda n: n.NativeTextCleaner("Training"),
     "argument 'mode': 'str' object is not an instance of 'NativeCleaningMode'"),
    (lambda n: n.NativeTextCleaner(None),
     "argument 'mode': 'None' is not an instance of 'NativeCleaningMode'"),
    (lambda n: n.NativeTextCleaner(),
     "NativeTextCleaner.__new__() missing 1 required positional argument: 'mode'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Training, 1),
     "NativeTextCleaner.__new__() takes 1 positional arguments but 2 were given"),
    (lambda n: n.NativeTextCleaner(modes=n.NativeCleaningMode.Training),
     "NativeTextCleaner.__new__() got an unexpected keyword argument 'modes'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Training).clean(b"x"),
     "argument 'text': 'bytes' object is not an instance of 'str'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Training).clean(None),
     "argument 'text': 'None' is not an instance of 'str'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Training).clean(),
     "NativeTextCleaner.clean() missing 1 required positional argument: 'text'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Training).clean("a", text="b"),
     "NativeTextCleaner.clean() got multiple values for argument 'text'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Inference).clean_batch("abc"),
     "argument 'texts': Can't extract `str` to `Vec`"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Inference).clean_batch(["a", 1]),
     "argument 'texts': 'int' object is not an instance of 'str'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Inference).clean_batch(x for x in ["a"]),
     "argument 'texts': 'generator' object is not an instance of 'Sequence'"),
    (lambda n: n.NativeTextCleaner(n.NativeCleaningMode.Inference).is_training_mode(1),
     None),
])
def test_argument_errors(native, call, error):
    with pytest.raises(TypeError) as info:
        call(native)
    if error is not None:
        assert str(info.value) == error


def test_unencodable_text_raises_the_interpreter_error(cleaners):
    with pytest.raises(UnicodeEncodeError):
        cleaners["Inference"].clean("a\ud800b")
    with pytest.raises(UnicodeEncodeError):
        cleaners["Inference"].clean_batch(["ok", "a\ud800b"])


def test_str_subclass_is_accepted(cleaners):
    class S(str):
        pass
    assert cleaners["Inference"].clean(S("  hello  ")) == "hello"
    assert cleaners["Inference"].clean_batch((S(" a "), "b")) == ["a", "b"]


def test_clean_returns_a_new_equal_str(cleaners):
    text = "hello world, nothing to do here"
    out = cleaners["Training"].clean(text)
    assert out == text and type(out) is str
    assert cleaners["Inference"].clean("  hello  ") == "hello"


# ---------------------------------------------------------------- rules: fixed examples

BOTH = [
    ("", ""),
    ("  \t\n ", ""),
    ("Café &amp; bar&nbsp;&#8217;s  <b>menu</b><br/>   ", "Café & bar s menu"),
    ("It\u00e2\u20ac\u2122s", "It's"),
    ("a\u00e2\u20ac\"b", "a\u2014b"),
    ("a\u00e2\u20ac\u201cb", "a\u2013b"),
    ("\u00e2\u20ac\u0153q\u00e2\u20ac\u009d", "q"),
    ("x\u200by\ufeffz\u00a0w", "xyz w"),
    ("Room #39 is open", "Room ' is open"),
    ("It&#39;s &#169; 2020", "It's 2020"),
    ("&amp;amp;", "&amp;"),
    ("&amp;lt;b&amp;gt;", ""),
    ("&amp;quot;hi&amp;quot;", "hi"),
    ("<P>Hi</P>", "<P>Hi</P>"),
    ('<p class="x">Yo</p>', '<p class="x">Yo'),
    ("a\t\tb", "a\t\tb"),
    ("text  \n  more", "text\nmore"),
    ("\n\n\n\nx\n\n\n\ny", "x\n\ny"),
    ("Title\n\n\n\n", "Title"),
    ("  \"'Hello'\"  ", "Hello"),
    ("\" hi \"", " hi "),
    ("'\"'\"'", ""),
    ("a\u180eb \u180e", "a\u180eb \u180e"),   # U+180E is not whitespace
    ("&#\u0661\u0662;x", "x"),                  # Nd digits of other scripts are digits
    ("<br \u3000/>x", "x"),
]

TRAINING = [
    ("WASHINGTON (AP) — The president said [12]. Reuters - He left.", "The president said . He left."),
    ("NEW YORK, N.Y. — Stocks rose.", "Stocks rose."),
    ("SAN  FRANCISCO, Calif. — A startup", "A startup"),
    ("BACKGROUND: We study X. METHODS: We did Y.", "We study X. We did Y."),
    ("SUMMARY: It works.", "It works."),
    ("The meeting at 10:30 AM EST, was long", "The meeting was long"),
    ("Meeting at 9:05pm.", "Meeting"),
    ("1. First\n2. Second", "First\nSecond"),
    ("He was born.\nEarly life\nHe grew up.", "He was born.\nHe grew up."),
    ("This study shows   that", "that"),
    ("The COVID-19 pandemic", "The 19 pandemic"),
    ("Stocks fell 3.5% (Reuters) on Monday", "Stocks fell 3.5%on Monday"),
    ("Hello (NASA) world", "Hello world"),
    ("(ABC) — Market news", "— Market news"),
    ("see [1], [2]; and [3]", "see , ; and"),
    ("éAP - x", "éAP - x"),                    # no word boundary after a letter
    ("\u24b6AP - x", "\u24b6AP - x"),          # circled letters are Alphabetic
    ("x\u0301AP - y", "x\u0301AP - y"),        # so are marks
    ("\u2160AP - y", "\u2160AP - y"),          # and letter numbers
    ("'AP - y", "y"),
    ("Prices rose \u0663\u0664] today", "Prices rose today"),
    ("Stand by, Mont. now", "Stand by, now"),
    ("Dinner at 7:45 PDT.", "Dinner"),
    ("The call ended EST, then", "The call ended, then"),
]

INFERENCE_ONLY = [
    ("This study shows   that", "This study shows that"),
    ("WASHINGTON (AP) — The president said [12].", "WASHINGTON (AP) — The president said [12]."),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("text, expected", BOTH)
def test_both_modes(cleaners, mode, text, expected):
    assert cleaners[mode].clean(text) == expected


@pytest.mark.parametrize("text, expected", TRAINING)
def test_training_mode(cleaners, text, expected):
    assert cleaners["Training"].clean(text) == expected


@pytest.mark.parametrize("text, expected", INFERENCE_ONLY)
def test_inference_mode(cleaners, text, expected):
    assert cleaners["Inference"].clean(text) == expected


# ---------------------------------------------------------------- against the reference

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["random", "long_random", "documents"])
def test_matches_the_reference(cleaners, mode, kind):
    texts = {
        "random": lambda: cleaner_corpus.random_texts(11, 12000),
        "long_random": lambda: cleaner_corpus.random_texts(12, 600, max_pieces=400),
        "documents": lambda: cleaner_corpus.documents(13, 1500),
    }[kind]()
    cleaner = cleaners[mode]
    training = mode == "Training"
    mismatches = [(t, cleaner.clean(t), cleaner_reference.clean(t, training)) for t in texts]
    mismatches = [m for m in mismatches if m[1] != m[2]]
    assert not mismatches[:5], f"{len(mismatches)} of {len(texts)} differ"


def test_reference_corpus_reaches_every_rule():
    # Keeps the differential test honest: every rule changes some random text.
    seen = set()
    for text in cleaner_corpus.random_texts(11, 12000):
        seen.update(cleaner_reference.rules_that_change(text, True))
    expected = {f"T{i}" for i in range(1, 29)} | {f"B{i}" for i in range(1, 23)}
    assert expected - seen == set()


# ---------------------------------------------------------------- batches

@pytest.mark.parametrize("mode", MODES)
def test_batch_equals_one_by_one(cleaners, mode):
    texts = cleaner_corpus.documents(21, 700) + cleaner_corpus.random_texts(22, 1500)
    cleaner = cleaners[mode]
    assert cleaner.clean_batch(texts) == [cleaner.clean(t) for t in texts]
    assert cleaner.clean_batch(tuple(texts[:50])) == [cleaner.clean(t) for t in texts[:50]]
    assert cleaner.clean_batch([]) == []


@pytest.mark.parametrize("mode", MODES)
def test_batch_results_of_every_string_width(cleaners, mode):
    # Results are built in parallel straight into str buffers of each width.
    widths = ["plain ascii &amp; text  ", "latin-1 caf\u00e9 \u00a0 ", "bmp \u4e2d\u6587 \u2014 x ",
              "astral \U0001f600 \U0001d7ce\u200b ", "", "   ", "\"'\"", "\u00ff", "\u0100", "\U00010000"]
    texts = [w * (1 + i % 50) for i, w in enumerate(widths * 300)]
    cleaner = cleaners[mode]
    got = cleaner.clean_batch(texts)
    assert got == [cleaner.clean(t) for t in texts]
    assert all(type(s) is str for s in got)


class LyingSequence:
    """Claims 2**62 items but yields three."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return [" a ", "b", "&amp;"][i]
        raise IndexError


def test_batch_with_lying_length(cleaners):
    assert cleaners["Inference"].clean_batch(LyingSequence()) == ["a", "b", "&"]


def test_batch_inputs_survive_the_list_changing_meanwhile(cleaners):
    # clean_batch reads the texts in place while the lock is released; another
    # thread dropping the list's strings meanwhile must not disturb it.
    cleaner = cleaners["Training"]
    originals = [f"  item {i} &amp; (AP) \u00e9\u00e9 " * 50 for i in range(2000)]
    expected = {t: cleaner.clean(t) for t in originals}
    texts = [("" + t)[:] for t in originals]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for i in range(len(texts)):
                texts[i] = "".join(["x", str(i)])
            for i in range(len(texts)):
                texts[i] = "".join([originals[i]])

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(20):
            snapshot_results = cleaner.clean_batch(texts)
            for i, got in enumerate(snapshot_results):
                assert got == expected[originals[i]] or got == f"x{i}", i
    finally:
        stop.set()
        worker.join()


def test_concurrent_use_of_one_cleaner(cleaners):
    texts = cleaner_corpus.documents(31, 200)
    cleaner = cleaners["Training"]
    expected = [cleaner.clean(t) for t in texts]
    errors = []

    def work(i):
        try:
            got = cleaner.clean_batch(texts) if i % 2 else [cleaner.clean(t) for t in texts]
            if got != expected:
                errors.append(i)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------- hostile input

N = 200_000

HOSTILE = [
    # spaces then digits with no closing bracket
    (" " * N + "1234567", "1234567", "1234567"),
    # capital runs with line feeds, no comma or dash
    ("x\n" + "AB\n" * (N // 3), "x\n" + "AB\n" * (N // 3 - 1) + "AB", None),
    ("Q" * N, "Q" * N, "Q" * N),
    # brackets and digits
    ("[1" * (N // 2), "", "[1" * (N // 2)),
    ("1" * N + "]", "", "1" * N + "]"),
    # line feeds
    ("\n" * N + "x", "x", "x"),
    ("\n \n" * (N // 3) + "x", "x", "x"),
    # spaces before an opening parenthesis that is not a wire credit
    (" " * N + "(abc)", "(abc)", "(abc)"),
    ("a" + "\u3000" * N + "EST", None, None),
    ("&" * N + "#", "&" * N + "#", "&" * N + "#"),
    ("<" * N, "<" * N, "<" * N),
]


@pytest.mark.parametrize("text, training_out, inference_out", HOSTILE)
def test_hostile_input(cleaners, text, training_out, inference_out):
    for mode, expected in (("Training", training_out), ("Inference", inference_out)):
        out = cleaners[mode].clean(text)
        if expected is not None:
            assert out == expected, mode


@pytest.mark.parametrize("unit", [" ", "\n", "A", "A ", "[1", "1", " 1", "\nA", "—", "(", "AB-",
                                  " at", " at 1", "\n1", ":"])
def test_hostile_input_matches_the_reference_at_small_size(cleaners, unit):
    for tail in ["", "]", "x", ")", ":", "—", ",", " EST ", "1:00"]:
        text = unit * 300 + tail
        for mode in MODES:
            assert cleaners[mode].clean(text) == cleaner_reference.clean(text, mode == "Training")
