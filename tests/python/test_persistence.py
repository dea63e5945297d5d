"""Saving and loading NativeTfidfVectorizer: files by extension, bytes, JSON text."""
from __future__ import annotations

import hashlib
import json
import os
import pathlib
import random
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

from gil_probe import counter_advance_during, needs_gil
from legacy_form_reference import legacy_bytes

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import corpus  # noqa: E402

SAVE_REFUSED = "File extension must be .zarc or .json"
LOAD_REFUSED = "File extension must be .zarc, .bin, or .json"


@pytest.fixture(scope="module")
def texts():
    return corpus.texts(3000, seed=23)


@pytest.fixture(scope="module")
def vectorizer(native, texts):
    return native.NativeTfidfVectorizer(texts, native.NativeVectorizerParams(2.0, 0.9, True))


@pytest.fixture(scope="module")
def small(native):
    docs = ["the cat sat on the mat", "the dog sat on the log", "a cat and a dog"]
    return native.NativeTfidfVectorizer(docs, native.NativeVectorizerParams(1.0, 1.0, False))


def assert_same_matrix(a, b):
    assert a[0] == b[0]
    for x, y in zip(a[1:], b[1:]):
        assert x.dtype == y.dtype
        np.testing.assert_array_equal(x.view(np.uint8), y.view(np.uint8))


# --- the three forms agree with each other and with the fitted vectorizer --------


def test_json_text_describes_the_vectorizer(native, vectorizer, texts):
    doc = json.loads(vectorizer.to_json())
    assert list(doc) == ["count_vectorizer", "idf"]
    assert list(doc["count_vectorizer"]) == ["params", "vocab"]
    params = doc["count_vectorizer"]["params"]
    assert list(params) == ["ngram_range", "min_df", "max_df", "sublinear_tf"]
    assert params["ngram_range"] == [2, 3, 4] and params["sublinear_tf"] is True
    assert np.float32(params["min_df"]) == np.float32(2.0)
    assert np.float32(params["max_df"]) == np.float32(0.9)
    vocab = doc["count_vectorizer"]["vocab"]
    assert [column for _, column in vocab] == list(range(vectorizer.num_features))
    keys = [sum(w << (32 * i) for i, w in enumerate(words)) for words, _ in vocab]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    assert len(doc["idf"]) == vectorizer.num_features
    # Every weight's text reads back as the exact f32 the vectorizer uses: a
    # one-hot row of column c weighs idf[c] before normalisation, so compare
    # through a vectorizer rebuilt from the text.
    rebuilt = native.NativeTfidfVectorizer.from_json(vectorizer.to_json())
    assert_same_matrix(rebuilt.transform(texts[:500]), vectorizer.transform(texts[:500]))


@pytest.mark.parametrize("form", ["json", "zarc", "bin"])
def test_every_form_round_trips_bit_for_bit(native, vectorizer, texts, tmp_path, form):
    path = str(tmp_path / f"model.{form}")
    if form == "bin":
        pathlib.Path(path).write_bytes(legacy_bytes(vectorizer.to_json()))
    else:
        vectorizer.save(path)
    loaded = native.NativeTfidfVectorizer.load(path)
    assert loaded.to_json() == vectorizer.to_json()
    assert loaded.to_bytes() == vectorizer.to_bytes()
    assert loaded.vocabulary == vectorizer.vocabulary
    assert loaded.num_features == vectorizer.num_features
    assert repr(loaded.params) == repr(vectorizer.params)
    assert_same_matrix(loaded.transform(texts), vectorizer.transform(texts))


def test_saved_files_hold_exactly_the_bytes_and_text(vectorizer, tmp_path):
    vectorizer.save(str(tmp_path / "m.json"))
    vectorizer.save(str(tmp_path / "m.zarc"))
    assert (tmp_path / "m.json").read_text(encoding="utf-8") == vectorizer.to_json()
    assert (tmp_path / "m.zarc").read_bytes() == vectorizer.to_bytes()


def test_bytes_and_text_round_trip_without_files(native, vectorizer):
    data = vectorizer.to_bytes()
    assert type(data) is bytes
    assert native.NativeTfidfVectorizer.from_bytes(data).to_bytes() == data
    text = vectorizer.to_json()
    assert type(text) is str
    assert native.NativeTfidfVectorizer.from_json(text).to_json() == text
    # JSON to archive and back is the identity.
    via_archive = native.NativeTfidfVectorizer.from_bytes(native.NativeTfidfVectorizer.from_json(text).to_bytes())
    assert via_archive.to_json() == text


def test_subclasses_of_str_and_bytes_are_accepted(native, small, tmp_path):
    class Path(str):
        pass

    class Blob(bytes):
        pass

    small.save(Path(tmp_path / "m.zarc"))
    assert native.NativeTfidfVectorizer.load(Path(tmp_path / "m.zarc")).to_json() == small.to_json()
    assert native.NativeTfidfVectorizer.from_bytes(Blob(small.to_bytes())).to_json() == small.to_json()
    assert native.NativeTfidfVectorizer.from_json(Path(small.to_json())).to_json() == small.to_json()


# --- extensions --------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, saves, loads",
    [
        ("model.zarc", True, True),
        ("model.json", True, True),
        ("model.tar.zarc", True, True),
        ("..zarc", True, True),
        ("model.bin", False, True),
        ("model.ZARC", False, False),
        ("model.Json", False, False),
        ("model.zarc.tmp", False, False),
        (".zarc", False, False),
        ("model.", False, False),
        ("model", False, False),
        ("model.zarc ", False, False),
    ],
)
def test_the_extension_picks_the_form(native, small, tmp_path, name, saves, loads):
    path = str(tmp_path / name)
    if saves:
        small.save(path)
        assert native.NativeTfidfVectorizer.load(path).to_json() == small.to_json()
        return
    with pytest.raises(ValueError) as raised:
        small.save(path)
    assert str(raised.value) == SAVE_REFUSED
    assert not os.path.exists(path)
    if not loads:
        pathlib.Path(path).write_bytes(small.to_bytes())
        with pytest.raises(ValueError) as raised:
            native.NativeTfidfVectorizer.load(path)
        assert str(raised.value) == LOAD_REFUSED


@pytest.mark.parametrize("path", ["", "/", ".", "..", "models/..", "models/.", "./", "//"])
def test_paths_without_a_named_last_component_have_no_extension(native, small, path):
    with pytest.raises(ValueError, match=r"^File extension must be \.zarc or \.json$"):
        small.save(path)
    with pytest.raises(ValueError, match=r"^File extension must be \.zarc, \.bin, or \.json$"):
        native.NativeTfidfVectorizer.load(path)


def test_dot_components_and_repeated_slashes_are_skipped(native, small, tmp_path):
    (tmp_path / "sub").mkdir()
    small.save(str(tmp_path) + "//sub/./m.json")
    assert (tmp_path / "sub" / "m.json").read_text() == small.to_json()
    assert native.NativeTfidfVectorizer.load(str(tmp_path) + "/sub//m.json").to_json() == small.to_json()
    # A "." after the name still leaves "m.json" as the last component: the
    # extension is accepted and the file system has its say.
    dotted = str(tmp_path) + "/sub/m.json/."
    with pytest.raises(RuntimeError) as raised:
        native.NativeTfidfVectorizer.load(dotted)
    assert str(raised.value) == f"Failed to read vectorizer from {dotted}: Not a directory (os error 20)"


# --- file-system failures ----------------------------------------------------------


def test_load_failures_name_the_path_and_the_system_error(native, tmp_path):
    missing = str(tmp_path / "missing.zarc")
    (tmp_path / "x.json").mkdir()
    cases = [
        (missing, f"Failed to read vectorizer from {missing}: No such file or directory (os error 2)"),
        (
            str(tmp_path / "x.json"),
            f"Failed to read vectorizer from {tmp_path / 'x.json'}: Is a directory (os error 21)",
        ),
        ("a\0b.json", "Failed to read vectorizer from a\0b.json: file name contained an unexpected NUL byte"),
    ]
    for path, message in cases:
        with pytest.raises(RuntimeError) as raised:
            native.NativeTfidfVectorizer.load(path)
        assert str(raised.value) == message


def test_save_failures_name_the_path_and_the_system_error(small, tmp_path):
    nowhere = str(tmp_path / "no" / "such" / "m.json")
    (tmp_path / "d.zarc").mkdir()
    cases = [
        (nowhere, f"Failed to write vectorizer to {nowhere}: No such file or directory (os error 2)"),
        (str(tmp_path / "d.zarc"), f"Failed to write vectorizer to {tmp_path / 'd.zarc'}: Is a directory (os error 21)"),
        ("m\0.json", "Failed to write vectorizer to m\0.json: file name contained an unexpected NUL byte"),
    ]
    for path, message in cases:
        with pytest.raises(RuntimeError) as raised:
            small.save(path)
        assert str(raised.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.zarc"]


def test_a_json_file_that_is_not_utf8_is_a_read_failure(native, small, tmp_path):
    path = tmp_path / "m.json"
    path.write_bytes(small.to_json().encode()[:-2] + b'\xff"]')
    with pytest.raises(RuntimeError) as raised:
        native.NativeTfidfVectorizer.load(str(path))
    assert str(raised.value) == f"Failed to read vectorizer from {path}: stream did not contain valid UTF-8"


def test_damaged_files_fail_with_the_reader_messages(native, small, tmp_path):
    (tmp_path / "m.json").write_text('{"idf": [1.0]')
    (tmp_path / "m.zarc").write_bytes(b"\0" * 7)
    (tmp_path / "m.bin").write_bytes(b"")
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize vectorizer from JSON: "):
        native.NativeTfidfVectorizer.load(str(tmp_path / "m.json"))
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize vectorizer from bytes: "):
        native.NativeTfidfVectorizer.load(str(tmp_path / "m.zarc"))
    with pytest.raises(RuntimeError) as raised:
        native.NativeTfidfVectorizer.load(str(tmp_path / "m.bin"))
    assert "1" in str(raised.value)  # the byte that is missing
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize vectorizer from bytes: "):
        native.NativeTfidfVectorizer.from_bytes(small.to_bytes()[:-1])
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize vectorizer from JSON: "):
        native.NativeTfidfVectorizer.from_json(small.to_json()[:-1])


def test_save_replaces_whole_keeps_mode_and_writes_through_links(native, small, vectorizer, tmp_path):
    target = tmp_path / "real.json"
    vectorizer.save(str(target))
    os.chmod(target, 0o640)
    link = tmp_path / "link.json"
    link.symlink_to("real.json")
    small.save(str(link))  # much shorter than what it replaces
    assert link.is_symlink()
    assert target.read_text() == small.to_json()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "real.json"]


def test_new_files_get_0666_less_the_creation_mask(small, tmp_path):
    old = os.umask(0o027)
    try:
        small.save(str(tmp_path / "m.zarc"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "m.zarc").stat().st_mode) == 0o640


def test_a_failed_save_keeps_the_previous_file(small, vectorizer, tmp_path):
    # A file-size limit makes the write fail part-way (the interpreter ignores
    # SIGXFSZ, so the write reports EFBIG).
    import resource

    path = tmp_path / "m.json"
    small.save(str(path))
    before = path.read_bytes()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 10, hard))
    try:
        with pytest.raises(RuntimeError) as raised:
            vectorizer.save(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert str(raised.value) == f"Failed to write vectorizer to {path}: File too large (os error 27)"
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


# --- arguments ---------------------------------------------------------------------


def test_argument_types_are_checked(native, small):
    cls = native.NativeTfidfVectorizer
    cases = [
        (lambda: small.save(pathlib.PurePosixPath("m.zarc")),
         "argument 'path': 'PurePosixPath' object is not an instance of 'str'"),
        (lambda: small.save(pathlib.Path("m.zarc")), "argument 'path': 'PosixPath' object is not an instance of 'str'"),
        (lambda: cls.load(b"m.zarc"), "argument 'path': 'bytes' object is not an instance of 'str'"),
        (lambda: cls.load(None), "argument 'path': 'None' is not an instance of 'str'"),
        (lambda: cls.from_bytes(bytearray(small.to_bytes())),
         "argument 'bytes': 'bytearray' object is not an instance of 'bytes'"),
        (lambda: cls.from_bytes(memoryview(small.to_bytes())),
         "argument 'bytes': 'memoryview' object is not an instance of 'bytes'"),
        (lambda: cls.from_json(small.to_json().encode()), "argument 'json': 'bytes' object is not an instance of 'str'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        small.to_bytes(1)
    with pytest.raises(TypeError):
        small.to_json(indent=1)
    assert cls.from_bytes(bytes=small.to_bytes()).to_json() == small.to_json()
    assert cls.from_json(json=small.to_json()).to_json() == small.to_json()


def test_a_str_without_utf8_form_fails_with_the_interpreters_error(native, small):
    with pytest.raises(UnicodeEncodeError):
        small.save("m\ud800.json")
    with pytest.raises(UnicodeEncodeError):
        native.NativeTfidfVectorizer.from_json("\ud800")


def test_docstrings_and_member_order(native):
    cls = native.NativeTfidfVectorizer
    forms = "Supports .zarc (zarc) and .json (compact JSON)."
    assert cls.to_bytes.__doc__ == (
        "Serialize the vectorizer to bytes using zarc format.\n"
        "Returns a bytes object that can be saved to disk or passed to `from_bytes`.\n"
        "Return the inner vectorizer serialized as bytes so it is compatible with Native side."
    )
    assert cls.to_json.__doc__ == (
        "Serialize the vectorizer to JSON string.\n"
        "Returns a JSON string that can be saved to disk or passed to `from_json`.\n"
        "Return the inner vectorizer serialized as JSON so it is compatible with Native side."
    )
    assert cls.save.__doc__ == "Save the vectorizer to a path based on the file extension.\n" + forms
    assert cls.load.__doc__ == "Load a vectorizer from a path based on the file extension.\n" + forms
    assert cls.from_bytes.__doc__ == (
        "Deserialize the vectorizer from bytes (zarc format).\n\nArgs:\n"
        "    bytes: A bytes object containing the serialized vectorizer\n\nReturns:\n"
        "    A new `NativeTfidfVectorizer` instance"
    )
    assert cls.from_json.__doc__ == (
        "Deserialize the vectorizer from JSON string.\n\nArgs:\n"
        "    json: A JSON string containing the serialized vectorizer\n\nReturns:\n"
        "    A new `NativeTfidfVectorizer` instance"
    )
    assert cls.save.__text_signature__ == "($self, path)"
    assert cls.load.__text_signature__ == "(path)"
    names = list(cls.__dict__)
    persistence = ["to_bytes", "to_json", "save", "from_bytes", "load", "from_json"]
    assert [n for n in names if n in persistence] == persistence
    assert names.index("vectorize_from_tokens") < names.index("to_bytes")


# --- concurrency -------------------------------------------------------------------


@needs_gil
def test_persistence_calls_release_the_interpreter_lock(native, vectorizer, tmp_path):
    big = native.NativeTfidfVectorizer(corpus.texts(20000, seed=5), native.NativeVectorizerParams(1.0, 1.0, False))
    text = big.to_json()
    data = big.to_bytes()
    path = str(tmp_path / "big.json")
    calls = {
        "to_json": big.to_json,
        "from_json": lambda: native.NativeTfidfVectorizer.from_json(text),
        "to_bytes": big.to_bytes,
        "from_bytes": lambda: native.NativeTfidfVectorizer.from_bytes(data),
        "save": lambda: big.save(path),
        "load": lambda: native.NativeTfidfVectorizer.load(path),
    }
    for name, call in calls.items():
        assert counter_advance_during(call) > 0, name


def test_concurrent_saves_and_transforms_share_the_vectorizer(native, vectorizer, texts, tmp_path):
    expected = vectorizer.transform(texts[:200])
    errors = []

    def work(i):
        try:
            for k in range(5):
                vectorizer.save(str(tmp_path / f"m{i % 2}.zarc"))
                assert_same_matrix(vectorizer.transform(texts[:200]), expected)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i in range(2):
        assert (tmp_path / f"m{i}.zarc").read_bytes() == vectorizer.to_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m0.zarc", "m1.zarc"]


# --- the vocabulary property of loaded vectorizers ----------------------------------


def test_keys_that_decode_alike_resolve_the_same_way_in_every_process(tmp_path):
    # Pairs of keys that decode to one text: (a, b) and (a, b, 0, c), since a
    # key's tokens end at its first zero word. Each pair's larger column wins,
    # and the dict lists entries by column, whatever the hash seeds.
    vocab, idf = [], []
    for i in range(300):
        a, b = 1000 + i, 2000 + i
        vocab.append([[a, b, 0, 0], 2 * i + (i % 2)])
        vocab.append([[a, b, 0, 7], 2 * i + 1 - (i % 2)])
        idf += [1.0, 1.0]
    doc = {"count_vectorizer": {"params": {"ngram_range": [2, 3, 4], "min_df": 1.0, "max_df": 1.0,
                                           "sublinear_tf": False}, "vocab": vocab}, "idf": idf}
    path = tmp_path / "collide.json"
    path.write_text(json.dumps(doc))
    code = (
        "import sys, _vornik_preprocessing_native_bindings as m\n"
        "v = m.NativeTfidfVectorizer.load(sys.argv[1])\n"
        "print(list(v.vocabulary.values()))\n"
    )
    import subprocess

    outputs = {
        subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True).stdout
        for _ in range(4)
    }
    assert len(outputs) == 1
    columns = json.loads(outputs.pop())
    assert columns == [2 * i + 1 for i in range(300)]


def test_large_vocabularies_with_repeated_keys_keep_the_last_column_in_every_form(native, tmp_path):
    # Enough entries that loading fills the map from many threads at once, with
    # keys given again far apart: the later column must win, as Python's dict
    # built from the same pairs in order says, whichever reader built the map.
    import random

    rng = random.Random(5)
    pairs = []
    for i in range(200_000):
        if pairs and rng.random() < 0.2:
            key = pairs[rng.randrange(len(pairs))][0]
        else:
            key = [rng.randrange(1, 200_000) for _ in range(rng.choice((2, 3, 4)))] + [0, 0]
            key = key[:4]
        pairs.append([key, i])
    expected = {tuple(key): column for key, column in pairs}
    doc = {"count_vectorizer": {"params": {"ngram_range": [2, 3, 4], "min_df": 1.0, "max_df": 1.0,
                                           "sublinear_tf": False}, "vocab": pairs}, "idf": [1.0]}
    text = json.dumps(doc, separators=(",", ":"))

    def vocab_of(v):
        return {tuple(key): column for key, column in json.loads(v.to_json())["count_vectorizer"]["vocab"]}

    from_json = native.NativeTfidfVectorizer.from_json(text)
    assert vocab_of(from_json) == expected
    assert vocab_of(native.NativeTfidfVectorizer.from_bytes(from_json.to_bytes())) == expected
    path = tmp_path / "repeated.bin"
    path.write_bytes(legacy_bytes(text))
    assert vocab_of(native.NativeTfidfVectorizer.load(str(path))) == expected


# --- large archives: the table is built on the worker pool -------------------------

ARCHIVE_K = 0x517CC1B727220A95
MASK64 = (1 << 64) - 1


def archive_hash(lo, hi):
    h = lo * ARCHIVE_K & MASK64
    return ((((h << 5) | (h >> 59)) & MASK64) ^ hi) * ARCHIVE_K & MASK64


def key_with_home(rng, cap, home):
    """Key words whose archive hash lands on `home`: hi undoes the last step."""
    lo = rng.getrandbits(64)
    h = home + cap * rng.randrange((MASK64 - home) // cap)
    a = lo * ARCHIVE_K & MASK64
    hi = (h * pow(ARCHIVE_K, -1, 1 << 64) & MASK64) ^ (((a << 5) | (a >> 59)) & MASK64)
    assert archive_hash(lo, hi) % cap == home
    return lo, hi


def large_vectorizer_json(n, seed):
    """n entries, columns shuffled; a fifth of the keys crowd into 3,000 slots
    and a few hundred into the first and last slots of the table."""
    rng = random.Random(seed)
    cap = max(n * 8 // 7, n + 1)
    keys = set()
    while len(keys) < n:
        pick = rng.randrange(100)
        if pick < 20:
            keys.add(key_with_home(rng, cap, cap // 2 + rng.randrange(3000)))
        elif pick < 21:
            keys.add(key_with_home(rng, cap, rng.choice([rng.randrange(20), cap - 1 - rng.randrange(20)])))
        else:
            keys.add((rng.getrandbits(64), rng.getrandbits(64) if pick < 60 else 0))
    columns = list(range(n))
    rng.shuffle(columns)
    vocab = [[[lo & 0xFFFFFFFF, lo >> 32, hi & 0xFFFFFFFF, hi >> 32], column]
             for (lo, hi), column in zip(sorted(keys), columns)]
    doc = {"count_vectorizer": {"params": {"ngram_range": [1, 2], "min_df": 1.0, "max_df": 1.0,
                                           "sublinear_tf": False}, "vocab": vocab},
           "idf": [1.0 + (i % 13) / 4 for i in range(n)]}
    return json.dumps(doc)


def check_archive_table(data, entries):
    """The table's counts, repeats and look-ups, by the layout's rules: exactly
    n full slots, repeated control bytes equal to the ones they repeat, and
    every key found from its home along the probe sequence before any group
    with an empty slot."""
    r = len(data) - 40
    n, cap = int.from_bytes(data[r + 24:r + 28], "little"), int.from_bytes(data[r + 28:r + 32], "little")
    t = r + 20 + int.from_bytes(data[r + 20:r + 24], "little", signed=True)
    probe_cap = (cap + 15) // 16 * 16
    control_count = probe_cap + 15
    mask = (1 << (control_count - 1).bit_length()) - 1
    control = data[t:t + control_count]
    assert n == len(entries) and cap == max(n * 8 // 7, n + 1)
    assert sum(1 for b in control[:cap] if b < 0x80) == n
    assert control[cap:] == control[:control_count - cap]
    for (lo, hi), column in entries.items():
        h = archive_hash(lo, hi)
        pos, stride = h % cap, 0
        while True:
            group = control[pos:pos + 16]
            found = None
            for j, byte in enumerate(group):
                if byte == h >> 57:
                    s = (pos + j) % cap
                    at = t - 32 * (s + 1)
                    if data[at:at + 16] == (lo | hi << 64).to_bytes(16, "little"):
                        found = s
                        break
            if found is not None:
                assert data[at + 16:at + 32] == column.to_bytes(4, "little") + bytes(12)
                break
            assert max(group) < 0x80, f"key {lo:#x},{hi:#x} not found before an empty slot"
            stride += 16
            pos = (pos + stride) & mask
            while pos >= probe_cap:
                stride += 16
                pos = (pos + stride) & mask


POOL_SIZE_SCRIPT = """
import hashlib, sys
import _vornik_preprocessing_native_bindings as m
v = m.NativeTfidfVectorizer.load(sys.argv[1])
v.save(sys.argv[2])
print(hashlib.sha256(v.to_bytes()).hexdigest())
"""


def test_large_archives_are_valid_and_the_same_for_every_pool_size(native, tmp_path):
    n = 140_000
    text = large_vectorizer_json(n, seed=4)
    (tmp_path / "large.json").write_text(text)
    vectorizer = native.NativeTfidfVectorizer.from_json(text)
    data = vectorizer.to_bytes()
    vocab = json.loads(text)["count_vectorizer"]["vocab"]
    entries = {(w[0] | w[1] << 32, w[2] | w[3] << 32): column for w, column in vocab}
    check_archive_table(data, entries)
    back = native.NativeTfidfVectorizer.from_bytes(data)
    assert back.to_json() == vectorizer.to_json()
    assert back.to_bytes() == data

    digest = hashlib.sha256(data).hexdigest()
    for threads in (1, 2, 5):
        saved = tmp_path / f"large{threads}.zarc"
        env = dict(os.environ, VORNIK_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", POOL_SIZE_SCRIPT, str(tmp_path / "large.json"), str(saved)],
                             env=env, capture_output=True, text=True, check=True, timeout=600).stdout
        assert out.strip() == digest, f"{threads} threads"
        assert saved.read_bytes() == data
