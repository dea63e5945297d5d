"""The module's Unicode classes follow the checked-in Unicode 16.0 data
(tools/unicode/ucd-16.0-classes.txt), whatever the interpreter's own
unicodedata says, for every code point, through the public functions only:

  cleaner  "\\d" (Nd) and the word characters of "\\b"
  tokenizer  the number class and the "other" class of the pre-split

plus the tiktoken reference on texts full of characters new in Unicode 16.0,
and conversion with substitution on long byte strings."""
import importlib.metadata
import random
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tools" / "unicode" / "ucd-16.0-classes.txt"
CODE_POINTS = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]

# Letters, marks and digits that Unicode 16.0 adds (unassigned in 15.1).
NEW_IN_16_RANGES = [(0x0897, 0x0897), (0x1C89, 0x1C8A), (0xA7CB, 0xA7DC), (0x105C0, 0x105F3),
                    (0x10D40, 0x10D8F), (0x10EC2, 0x10EFC), (0x11380, 0x113E2), (0x116D0, 0x116E3),
                    (0x11BC0, 0x11BF9), (0x11F5A, 0x11F5A), (0x13460, 0x143FA), (0x16100, 0x16139),
                    (0x16D40, 0x16D79), (0x18CFF, 0x18CFF), (0x1CCF0, 0x1CCF9), (0x1E5D0, 0x1E5FA)]


def read_data():
    category, properties = {}, {"Alphabetic": set(), "White_Space": set(), "Join_Control": set()}
    version = None
    for line in DATA.read_text("ascii").splitlines():
        if line.startswith("# Unicode version:"):
            version = line.split(":", 1)[1].strip()
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cps, value = (x.strip() for x in line.split(";"))
        lo, _, hi = cps.partition("..")
        span = range(int(lo, 16), int(hi or lo, 16) + 1)
        if value in properties:
            properties[value].update(span)
        else:
            category.update(dict.fromkeys(span, value))
    return version, category, properties


@pytest.fixture(scope="module")
def ucd():
    version, category, properties = read_data()
    assert version == "16.0.0"
    return category, properties


@pytest.fixture(scope="module")
def training(native):
    return native.NativeTextCleaner(native.NativeCleaningMode.Training)


def is_word(category, properties, cp):
    cat = category.get(cp, "")
    return (cat[:1] in ("L", "M") or cat in ("Nl", "Nd", "Pc") or cp in properties["Alphabetic"]
            or cp in properties["Join_Control"])


def test_cleaner_digits_for_every_code_point(training, ucd):
    # "^\d+\.\s+" is deleted: only a decimal digit before ". " leaves "x".
    category, _ = ucd
    out = training.clean_batch([chr(cp) + ". x" for cp in CODE_POINTS])
    wrong = [cp for cp, got in zip(CODE_POINTS, out) if (got == "x") != (category.get(cp) == "Nd")]
    assert not wrong, [f"U+{cp:04X}" for cp in wrong[:20]]


def test_cleaner_word_boundary_for_every_code_point(training, ucd):
    # "\b(?:...|Reuters|...)\s*[-—]\s*" is deleted only where a non-word character precedes.
    category, properties = ucd
    out = training.clean_batch([chr(cp) + "Reuters - y" for cp in CODE_POINTS])
    wrong = [cp for cp, got in zip(CODE_POINTS, out)
             if ("Reuters" in got) != is_word(category, properties, cp)]
    assert not wrong, [f"U+{cp:04X}" for cp in wrong[:20]]


@pytest.mark.parametrize("text,expected", [
    ("\U00010D40\U00010D49. x", "x"),         # GARAY DIGIT ZERO, NINE: Nd since 16.0
    ("\U000116D0. x", "x"),                   # MYANMAR PAO DIGIT ZERO
    ("\U0001E5F1\U0001E5FA. x", "x"),         # OL ONAL DIGITS
    ("[\U00011BF0\U00011BF1] y", "y"),        # SUNUWAR DIGITS in a reference marker
    ("\u1C89Reuters - y", "\u1C89Reuters - y"),  # CYRILLIC CAPITAL LETTER TJE is a word character
    ("\u0897AP - y", "\u0897AP - y"),         # ARABIC PEPET (Mn)
    ("\U00013460Reuters - y", "\U00013460Reuters - y"),
    ("\U00010D3AReuters - y", "\U00010D3Ay"),  # still unassigned: not a word character
])
def test_cleaner_characters_new_in_unicode_16(training, text, expected):
    assert training.clean(text) == expected


def test_tokenizer_number_class_for_every_code_point(native, ucd):
    # "\p{N}{1,3}" groups digits in threes from the start of a run: "1", c, "234"
    # ends in the token of "234" unless c is a number and shifts the grouping.
    category, _ = ucd
    tail = native.tokenize(["234"])[0]
    out = native.tokenize(["1" + chr(cp) + "234" for cp in CODE_POINTS])
    wrong = [cp for cp, ids in zip(CODE_POINTS, out) if (ids[-1:] == tail) == (category.get(cp, "")[:1] == "N")]
    assert not wrong, [f"U+{cp:04X}" for cp in wrong[:20]]


def test_tokenizer_other_class_for_every_code_point(native, ucd):
    # c + "'s": a letter, mark, number or white space leaves "'s" to a letter
    # run or a piece of its own; any other character takes the apostrophe into
    # its run of symbols. ASCII is left to the tokenizer's other tests (" 's"
    # and "y's" have pieces and merges of their own).
    category, properties = ucd
    tail = native.tokenize(["'s"])[0]
    cps = [cp for cp in CODE_POINTS if cp >= 0x80]
    out = native.tokenize([chr(cp) + "'s" for cp in cps])
    wrong = [cp for cp, ids in zip(cps, out)
             if (ids[-1:] == tail) != (category.get(cp, "")[:1] in ("L", "M", "N") or cp in properties["White_Space"])]
    assert not wrong, [f"U+{cp:04X}" for cp in wrong[:20]]


def test_tokenizer_like_reference_on_characters_new_in_unicode_16(native, o200k_reference, ucd):
    category, _ = ucd
    new = [chr(cp) for lo, hi in NEW_IN_16_RANGES for cp in range(lo, hi + 1) if cp in category]
    assert len(new) > 4000
    around = ["a", "A", "1", "23", " ", "  ", "\n", "'s", "'LL", ".", "!", "\u0301", "中", "é", "\u3000"]
    rng = random.Random(16)
    texts = ["".join(rng.choice(new) if rng.random() < 0.5 else rng.choice(around)
                     for _ in range(rng.randint(1, 24))) for _ in range(20000)]
    texts += [c + c + "'s 1" + c + "234" for c in new]
    assert native.tokenize(texts) == [o200k_reference.encode_ordinary(t) for t in texts]


def test_decode_replaces_ill_formed_bytes_after_long_ascii_runs(native, o200k_reference):
    # Substitution where eight-byte ASCII steps meet ill-formed sequences at
    # every alignment.
    byte_id = [o200k_reference.encode_single_token(bytes([b])) for b in range(256)]
    bad = [b"\x80", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff",
           b"\xc0\xaf", b"\xe0\x80\xaf"]
    good = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80"]
    rng = random.Random(8)
    for _ in range(3000):
        raw = b"".join(rng.choice([b"x" * rng.randint(1, 20), rng.choice(bad), rng.choice(good)])
                       for _ in range(rng.randint(1, 8)))
        assert native.reverse_tokenize([byte_id[b] for b in raw]) == raw.decode("utf-8", "replace"), raw


def run_generator(out_dir):
    # unicodedata is made unimportable: the tables may come from the data file only.
    script = ROOT / "tools" / "gen_unicode_tables.py"
    code = ("import runpy, sys; sys.modules['unicodedata'] = None; "
            f"sys.argv = [{str(script)!r}, '--data', {str(DATA)!r}, "
            f"'--pre-split-output', {str(out_dir / 'a.h')!r}, '--cleaner-output', {str(out_dir / 'b.h')!r}]; "
            f"runpy.run_path({str(script)!r}, run_name='__main__')")
    subprocess.run([sys.executable, "-c", code], check=True)
    return (out_dir / "a.h").read_bytes(), (out_dir / "b.h").read_bytes()


def test_generator_reads_only_the_data_file_and_repeats_itself(tmp_path):
    (tmp_path / "1").mkdir()
    (tmp_path / "2").mkdir()
    first = run_generator(tmp_path / "1")
    assert first == run_generator(tmp_path / "2")
    assert b"Unicode 16.0.0" in first[0] and b'kUnicodeVersion[] = "16.0.0"' in first[1]


def test_data_file_is_what_the_extraction_script_writes(tmp_path):
    # Only where the pinned sources are installed (see tools/unicode/extract_ucd.py).
    pytest.importorskip("unicodedata2")
    pytest.importorskip("regex")
    if importlib.metadata.version("regex") != "2024.11.6":
        pytest.skip("needs regex 2024.11.6")
    out = tmp_path / "ucd.txt"
    subprocess.run([sys.executable, str(ROOT / "tools" / "unicode" / "extract_ucd.py"), "--output", str(out)],
                   check=True, capture_output=True)
    assert out.read_bytes() == DATA.read_bytes()
