"""tokenize / reverse_tokenize against tiktoken's o200k_base on varied text."""
import collections
import gc
import random
import subprocess
import sys
import sysconfig
import textwrap
import time
import threading
from pathlib import Path

import pytest

from gil_probe import counter_advance_during, needs_gil

MODULE = "_vornik_preprocessing_native_bindings"

# Short real texts in many scripts, and the awkward corners of the split rules.
SAMPLES = [
    "The quick brown fox jumps over the lazy dog.",
    "I'm sure you'll see they've done it; we'd go if he's ready. DON'T STOP, We'RE HERE, it'S 'Ll",
    "It’s a curly apostrophe: don’t, I’m, they’re.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ Мир",
    "نص عربي: مرحبا بالعالم! العدد ١٢٣٤٥٦٧ والسنة ٢٠٢٤",
    "हिन्दी पाठ: नमस्ते दुनिया। संख्या १२३४५ और क्षत्रिय",
    "中文文本：你好，世界！我们今天学习分词。日本語のテキスト：こんにちは世界。カタカナ",
    "한국어 텍스트: 안녕하세요 세계",
    "Ελληνικά: Καλημέρα κόσμε, ΑΒΓ αβγ",
    "עברית: שלום עולם",
    "ภาษาไทย: สวัสดีชาวโลก ๑๒๓",
    "தமிழ் உரை: வணக்கம் உலகம் ௧௨௩",
    "ქართული: გამარჯობა მსოფლიო",
    "Emoji: 👩‍👩‍👧‍👦 👍🏽 🏳️‍🌈 ❤️ 🇩🇪🇫🇷 😀😀😀",
    "Combining: e\u0301 a\u0300\u0323 n\u0303 Z\u0335\u0336 \u0301\u0302start ǅungla ʰʰAB \u0301AB x\u0301AB",
    "Digits: 0123456789 ٠١٢٣٤٥٦٧٨٩ ۰۱۲۳ ०१२३ ০১২৩ ๐๑๒ １２３４ ²³¹ ½¾ ⅠⅡⅫ ①②③ 𝟘𝟙𝟚",
    "Spaces:\t\ttabs\u00a0nbsp\u2003em\u3000ideographic\u2028line\u2029para\u0085nel\x0bvt\x0cff",
    "line one\r\nline two\r\n\r\n  indented\n\n\n   \n trailing spaces   \n\t\n",
    "trailing   ",
    "   leading",
    "x\r\ny\rz\n/path//to///file\n/\r\n/",
    "<|endoftext|> is ordinary text here, and so is <|fim_prefix|>.",
    "Mixed: HTTPServer XMLHttpRequest iPhone eBay McDONALD'S O'Neil ſ's 'ſ 'S 'Ve 'rE 'lL 'M 'D",
    "snake_case_name = some_function(arg1, arg2)  # comment\n\tif x >= 10 and y != 'str':\n\t\treturn {'a': [1, 2]}",
    "Numbers: 1234567890 3.14159 1,000,000 -42 +7 1e10 0x1F 2024-01-01 12:30:45",
    "Punctuation!!! ??? ... --- *** ### @@@ $$$ %%% ^^^ &&& ((( ))) [[[ ]]] {{{ }}} ;;; ::: \"\"\" ''' ```",
    "\u200b\u200c\u200d\ufeff zero widths \u2060\u00ad soft hyphen",
    "Ünïcödé ÀÉÎÕÜ àéîõü ßẞ ĳĲ ǄǅǆǇǈǉ ﬁﬂﬅ",
]


def stdlib_texts():
    """Real source code and docstrings from the interpreter's standard library."""
    root = Path(sysconfig.get_paths()["stdlib"])
    out = []
    for pattern in ("json/*.py", "email/*.py", "asyncio/*.py", "test/cjkencodings/*-utf8.txt",
                    "encodings/*.py", "unittest/*.py"):
        for path in sorted(root.glob(pattern)):
            try:
                out.append(path.read_text("utf-8"))
            except (OSError, UnicodeDecodeError):
                pass
    return out


def mixed_texts(count, seed):
    """Texts stitched from the samples at random cut points, so pieces meet in
    every combination (letters after marks, digits after letters, ...)."""
    rng = random.Random(seed)
    seps = ["", " ", "  ", "\n", "\r\n", "\t", "'", "’", "/", "-", ".", "\u3000", " \n "]
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 6)):
            s = rng.choice(SAMPLES)
            a = rng.randint(0, len(s))
            b = rng.randint(a, len(s))
            parts.append(s[a:b])
            parts.append(rng.choice(seps))
        out.append("".join(parts))
    return out


ALL_CODE_POINTS = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
SPECIALS = [" ", "  ", "\t", "\n", "\r", "\r\n", "\u00a0", "\u3000", "\u2028", "\u0085", "'", "'s", "'S",
            "'ſ", "'LL", "'rE", "’", "/", "a", "A", "ǅ", "ʰ", "\u0301", "\u0903", "1", "١", "½", "Ⅻ",
            "中", "🙂", "\u200d", "!", "İ", "ß", "\x00", "\ufeff"]


def random_unicode_texts(count, seed):
    """Random strings over every Unicode plane, dense in the characters whose
    class decides a split."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        chars = []
        for _ in range(rng.randint(0, 40)):
            r = rng.random()
            if r < 0.45:
                chars.append(rng.choice(SPECIALS))
            elif r < 0.75:
                chars.append(chr(rng.choice(ALL_CODE_POINTS)))
            else:
                chars.append(chr(rng.randint(0, 0x3100)))
        out.append("".join(chars))
    return out


RUN_UNITS = ["a", "A", "ǅ", "ʰ", "中", "\u0301", "\u0903", "1", "١", "½", " ", "\t", "\n", "\r", "\u3000", "'",
             "'s", "!", "/", "’", "ſ", "é", "É", "🙂", "\u200d", "\x00", "ß", "İ", "ﬀ"]


def runs_texts(count, seed):
    """Texts made of runs of one character class each: the shapes where the
    split pattern backtracks (capitals after modifier letters, marks after
    spaces, white space before letters, digits in threes)."""
    rng = random.Random(seed)
    return ["".join(rng.choice(RUN_UNITS) * rng.choice([1, 1, 2, 3, 4, 7, 20, 150])
                    for _ in range(rng.randint(1, 8)))
            for _ in range(count)]


def assert_same_ids(native, reference, texts):
    ours = native.tokenize(texts)
    assert len(ours) == len(texts)
    for text, ids in zip(texts, ours):
        expected = reference.encode_ordinary(text)
        assert ids == expected, f"mismatch for {text[:200]!r}"
        assert native.reverse_tokenize(ids) == text


def test_samples_match_reference(native, o200k_reference):
    assert_same_ids(native, o200k_reference, SAMPLES)


def test_stdlib_sources_match_reference(native, o200k_reference):
    texts = stdlib_texts()
    assert sum(map(len, texts)) > 1_000_000
    assert_same_ids(native, o200k_reference, texts)


@pytest.mark.parametrize("seed", range(3))
def test_mixed_texts_match_reference(native, o200k_reference, seed):
    assert_same_ids(native, o200k_reference, mixed_texts(2000, seed))


@pytest.mark.parametrize("seed", range(4))
def test_random_unicode_matches_reference(native, o200k_reference, seed):
    assert_same_ids(native, o200k_reference, random_unicode_texts(5000, 100 + seed))


@pytest.mark.parametrize("seed", range(2))
def test_character_runs_match_reference(native, o200k_reference, seed):
    assert_same_ids(native, o200k_reference, runs_texts(5000, 200 + seed))


@pytest.mark.parametrize("unit", ["a", "A", "中", " ", "\n", "1", "!", "ab", "\u0301", "é", "🙂", " a", "\r\n"])
def test_long_runs_match_reference(native, o200k_reference, unit):
    # Long enough to take the heap merge, short enough for tiktoken's quadratic one.
    assert_same_ids(native, o200k_reference, [unit * (6000 // len(unit)), "x " + unit * 3000 + " y"])


def test_random_cjk_run_matches_reference(native, o200k_reference):
    rng = random.Random(5)
    text = "".join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(5000))
    assert_same_ids(native, o200k_reference, [text])


@pytest.mark.parametrize("text", ["a" * 1_000_000, "".join(chr(0x4E00 + (i * 7919) % 20000) for i in range(300_000)),
                                  " " * 1_000_000 + "x"])
def test_million_character_pieces_round_trip(native, text):
    ids = native.tokenize([text])[0]
    assert 0 < len(ids) < len(text.encode())
    assert native.reverse_tokenize(ids) == text


def test_empty_inputs(native):
    assert native.tokenize([]) == []
    assert native.tokenize(["", "a", ""]) == [[], [64], []]
    assert native.reverse_tokenize([]) == ""


def test_sequence_kinds_are_accepted(native, o200k_reference):
    texts = ("hello world", "tuple input")
    expected = [o200k_reference.encode_ordinary(t) for t in texts]
    assert native.tokenize(texts) == expected
    assert native.tokenize(list(texts)) == expected


@pytest.mark.parametrize("n", [7, 8, 999, 1000, 2501])
def test_both_paths_give_the_same_lists(native, o200k_reference, n):
    texts = mixed_texts(n, seed=n)
    together = native.tokenize(texts)
    assert together == [native.tokenize([t])[0] for t in texts]
    assert together == [o200k_reference.encode_ordinary(t) for t in texts]


def test_large_texts_on_the_pool_keep_their_order(native, o200k_reference):
    # 8 texts of ~200 KB: the pool path by byte volume.
    texts = ["\n".join(mixed_texts(2000, seed=1000 + i)) for i in range(8)]
    assert sum(len(t.encode()) for t in texts) >= 1_000_000
    assert native.tokenize(texts) == [o200k_reference.encode_ordinary(t) for t in texts]


# --- the ints of a result ---------------------------------------------------------------------------

def is_immortal(x):
    if hasattr(sys, "_is_immortal"):
        return sys._is_immortal(x)
    return sys.getrefcount(x) == sys.getrefcount(0)  # 0 is one of the interpreter's immortal ints


# 3.14 offers extensions no way to make an object immortal: there each item
# of a result counts its reference to the shared int.
IMMORTAL_INTS = sys.version_info[:2] != (3, 14)


@pytest.mark.parametrize("per_text", [False, True], ids=["batch", "per-text"])
def test_results_share_one_int_per_token_id(native, per_text):
    # Every result's items for one ID are the same int object, on every call.
    # Where the ints are immortal, holding or dropping results never changes
    # their reference counts; elsewhere each item holds exactly one reference
    # and dropping the result gives every one back. Either way no count can
    # drift and no int can be freed while a result still holds it. (Ints up
    # to 256 are the interpreter's own immortal ones.)
    texts = mixed_texts(2000, seed=5) + SAMPLES
    if per_text:
        def call():
            return [native.tokenize([t])[0] for t in texts]
    else:
        def call():
            return native.tokenize(texts)
    first = call()
    ints = {}
    for seq in first:
        for x in seq:
            if x > 256:
                assert ints.setdefault(int(x), x) is x
            else:
                assert x is int(str(x))  # the interpreter's own small int
    assert len(ints) > 1000
    before = {id(x): sys.getrefcount(x) for x in ints.values()}
    held = call()
    assert all(x is ints[x] for seq in held for x in seq if x > 256)
    counts = collections.Counter(id(x) for seq in held for x in seq if x > 256)
    assert all(is_immortal(x) == IMMORTAL_INTS for x in ints.values())
    grown = {id(x): sys.getrefcount(x) - before[id(x)] for x in ints.values()}
    assert grown == ({k: 0 for k in before} if IMMORTAL_INTS else dict(counts))
    del held
    gc.collect()
    assert {id(x): sys.getrefcount(x) for x in ints.values()} == before
    del first
    gc.collect()
    assert [int(str(x)) for x in ints.values()] == list(ints)


# --- decoding -------------------------------------------------------------------------------------

@pytest.mark.parametrize("ids,expected", [
    ([0], "!"),
    ([199997], None),
    ([True, 1], '""'),
    (b"\x00\x01", '!"'),
])
def test_decode_valid_ids(native, o200k_reference, ids, expected):
    text = native.reverse_tokenize(ids)
    assert text == (expected if expected is not None else o200k_reference.decode(list(ids)))


@pytest.mark.parametrize("bad", [199998, 199999, 200018, 2**32 - 1])
def test_decode_refuses_ids_beyond_the_vocabulary(native, bad):
    with pytest.raises(ValueError) as info:
        native.reverse_tokenize([0, bad, 1])
    assert str(bad) in str(info.value)


def test_decode_random_ids_like_reference(native, o200k_reference):
    # Random ID lists hit every kind of broken UTF-8 at token boundaries.
    rng = random.Random(11)
    for _ in range(3000):
        ids = [rng.randrange(199998) for _ in range(rng.randint(1, 12))]
        assert native.reverse_tokenize(ids) == o200k_reference.decode(ids)


def test_decode_replaces_each_maximal_ill_formed_subsequence(native, o200k_reference):
    byte_id = {bytes([b]): o200k_reference.encode_single_token(bytes([b])) for b in range(256)}
    rng = random.Random(3)
    cases = [b"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
             b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80\xf0", b"\xff\xfe"]
    cases += [bytes(rng.choice([rng.randrange(256), 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x80, 0x41])
                    for _ in range(rng.randint(1, 10))) for _ in range(3000)]
    for raw in cases:
        ids = [byte_id[bytes([b])] for b in raw]
        assert native.reverse_tokenize(ids) == raw.decode("utf-8", "replace"), raw


def test_ten_million_ids_decode(native):
    text = native.reverse_tokenize([0, 1] * 5_000_000)
    assert len(text) == 10_000_000 and text[:4] == '!"!"'


# --- threads --------------------------------------------------------------------------------------

def test_concurrent_calls_match_sequential_ones(native):
    texts = mixed_texts(3000, seed=77)
    expected = native.tokenize(texts)
    results, errors = {}, []

    def worker(k):
        try:
            # Alternate between the pool path (all texts) and the calling-thread path.
            results[k] = native.tokenize(texts) if k % 2 == 0 else [native.tokenize([t])[0] for t in texts[:300]]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, got in results.items():
        assert got == (expected if k % 2 == 0 else expected[:300])


FIRST_INTS = """
import logging, random, threading
import {module} as native

logging.disable(logging.CRITICAL)  # some single tokens are not whole characters
# Texts whose tokens spread over the whole vocabulary: the threads below meet
# most IDs for the first time in this process, all at once.
rng = random.Random(7)
words = [native.reverse_tokenize([i]) for i in range(0, 200_000, 7)]
texts = [" ".join(rng.sample(words, 400)) for _ in range(64)]
barrier = threading.Barrier(8)
results, failures = {{}}, []

def run(k):
    try:
        mine = texts[k::8]
        barrier.wait()
        results[k] = native.tokenize(mine) if k % 2 else [native.tokenize([t])[0] for t in mine]
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not failures, failures
expected = native.tokenize(texts)
assert all(results[k] == expected[k::8] for k in range(8))
one = {{}}
for k in range(8):
    for seq in results[k]:
        for x in seq:
            assert one.setdefault(x, x) is x, x
assert len({{x >> 12 for x in one}}) > 40, "the texts should reach most of the vocabulary"
assert all(type(x) is int and x == int(str(x)) and hash(x) == hash(int(str(x))) for x in one)
print("ok")
"""


def test_threads_meeting_new_ids_at_once_share_one_int_each():
    # A fresh process, so that the threads race to make the ints.
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(FIRST_INTS).format(module=MODULE)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "ok"


def test_calls_on_one_thread_do_not_see_earlier_results(native, o200k_reference):
    # A thread's calls encode into memory kept from its previous call: results
    # grow, shrink to nothing and pass the size that is kept between calls.
    large = " ".join(mixed_texts(400, seed=3))
    huge = "a b " * 700_000  # 1,400,000 tokens
    calls = [[large], ["short"], [], ["", large[:5000], ""], [huge], ["after"], [large, "x"], [""]]
    for texts in calls:
        assert native.tokenize(texts) == [o200k_reference.encode_ordinary(t) for t in texts]


@needs_gil
def test_other_threads_run_while_tokenizing(native):
    # Long enough that the encoding, which repeats one cached piece, keeps the
    # lock released for a good while: the counter then moves hundreds of times.
    text = "word " * 6_000_000
    assert counter_advance_during(lambda: native.tokenize([text])) > 100


# --- the shared piece cache -------------------------------------------------------------------------

def rare_words(count, seed):
    """Words that are mostly no single token, so their IDs come from merging or from the cache."""
    rng = random.Random(seed)
    syllables = ["q", "x", "zk", "th", "é", "ж", "中", "'", "ll", "Qu", "ẞ", "ö"]
    return ["".join(rng.choice(syllables) for _ in range(rng.randint(2, 12))) for _ in range(count)]


def test_cached_pieces_give_the_reference_ids_again(native, o200k_reference):
    # The second round answers from the cache what the first round merged.
    texts = [" ".join(rare_words(30, seed)) for seed in range(300)]
    expected = [o200k_reference.encode_ordinary(t) for t in texts]
    for _ in range(2):
        assert native.tokenize(texts) == expected
        assert [native.tokenize([t])[0] for t in texts[:50]] == expected[:50]


def test_texts_differing_past_a_cached_prefix(native, o200k_reference):
    prefix = "".join(rare_words(1, 5)) * 3
    texts = [prefix, prefix[:-1], prefix + "s", prefix + "ẞ", prefix + "'ll", prefix + " x", "Z" + prefix]
    for _ in range(2):
        for t in texts:
            assert native.tokenize([t])[0] == o200k_reference.encode_ordinary(t), t


def test_cache_under_many_threads_matches_reference(native, o200k_reference):
    # Far more distinct pieces than fit in the threads' recent pieces, encoded
    # by eight threads at once in different orders.
    texts = [" ".join(rare_words(200, seed)) for seed in range(1000, 1040)]
    expected = [o200k_reference.encode_ordinary(t) for t in texts]
    failures = []

    def worker(k):
        order = list(range(len(texts)))
        random.Random(k).shuffle(order)
        for i in order:
            if native.tokenize([texts[i]])[0] != expected[i]:
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
