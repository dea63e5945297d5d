"""A deterministic, real-world text corpus for the benchmarks.

The corpus is gathered from files that exist on a Debian machine with Python
installed, so no download is needed:

- source code: the standard library of the running interpreter (*.py);
- English prose: the fortune cookie files (/usr/share/games/fortunes);
- many languages and scripts: the message translations of installed programs
  (/usr/share/locale/*/LC_MESSAGES/*.mo: Arabic, Hindi, Chinese, Russian, ...)
  and the CJK sample texts of the interpreter's test suite;
- documentation: plain-text files under /usr/share/doc.

Files are visited in sorted order and sampled with a fixed seed, so the corpus
is the same on every run of the same machine. It is cached as JSON under
~/.cache/vornik-bench (or $VORNIK_BENCH_CACHE) because reading thousands of
files takes a few seconds.

    documents()             -> list[str], whole documents (a file each, or a
                               group of related messages), about TARGET_BYTES
    texts(n, seed=0)        -> list[str], n paragraph-sized texts cut from the
                               documents (for batch benchmarks)
    describe(docs)          -> one line: count, size and sources
"""
from __future__ import annotations

import gettext
import gzip
import json
import os
import random
import sys
import sysconfig
from pathlib import Path

VERSION = 1
TARGET_BYTES = 24_000_000
_SHARES = {"code": 0.35, "prose": 0.15, "translations": 0.35, "docs": 0.15}


def _cache_path() -> Path:
    root = Path(os.environ.get("VORNIK_BENCH_CACHE", Path.home() / ".cache" / "vornik-bench"))
    return root / f"corpus-v{VERSION}.json"


def _read_text(path: Path) -> str | None:
    try:
        raw = path.read_bytes()
        if path.suffix == ".gz":
            raw = gzip.decompress(raw)
        return raw.decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
        return None


def _code() -> list[str]:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    out = []
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        text = _read_text(path)
        if text:
            out.append(text)
    return out


def _prose() -> list[str]:
    out = []
    root = Path("/usr/share/games/fortunes")
    if root.is_dir():
        for path in sorted(root.rglob("*")):
            if path.is_file() and path.suffix not in (".dat",):
                text = _read_text(path)
                if text:
                    # One document per cookie group of about 4 KB.
                    cookies = text.split("\n%\n")
                    for i in range(0, len(cookies), 16):
                        out.append("\n%\n".join(cookies[i:i + 16]))
    return out


def _translations() -> list[str]:
    out = []
    root = Path("/usr/share/locale")
    if root.is_dir():
        for path in sorted(root.glob("*/LC_MESSAGES/*.mo")):
            try:
                with open(path, "rb") as f:
                    catalog = gettext.GNUTranslations(f)._catalog
            except Exception:
                continue
            messages = [v for k, v in sorted(catalog.items(), key=lambda kv: str(kv[0])) if k and v]
            if messages:
                out.append("\n".join(messages))
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted((stdlib / "test" / "cjkencodings").glob("*-utf8.txt")):
        text = _read_text(path)
        if text:
            out.append(text)
    return out


def _docs() -> list[str]:
    out = []
    root = Path("/usr/share/doc")
    if root.is_dir():
        for path in sorted(root.rglob("*")):
            if not path.is_file() or path.stat().st_size > 2_000_000:
                continue
            if path.suffix in (".txt", ".md", ".rst", ".gz", "") and "copyright" not in path.name:
                text = _read_text(path)
                if text and "\x00" not in text:
                    out.append(text)
    return out


def _sample(docs: list[str], budget: int, rng: random.Random) -> list[str]:
    docs = list(docs)
    rng.shuffle(docs)
    out, total = [], 0
    for d in docs:
        if total >= budget:
            break
        out.append(d)
        total += len(d.encode("utf-8"))
    return out


def _build() -> dict:
    rng = random.Random(20240101)
    sources = {"code": _code(), "prose": _prose(), "translations": _translations(), "docs": _docs()}
    picked = {name: _sample(docs, int(TARGET_BYTES * _SHARES[name]), rng) for name, docs in sources.items()}
    return {"version": VERSION, "python": sys.version.split()[0], "sources": picked}


def _load() -> dict:
    path = _cache_path()
    try:
        data = json.loads(path.read_text("utf-8"))
        if data.get("version") == VERSION:
            return data
    except (OSError, ValueError):
        pass
    data = _build()
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(f".tmp{os.getpid()}")
    tmp.write_text(json.dumps(data, ensure_ascii=False), "utf-8")
    tmp.replace(path)
    return data


def documents(max_bytes: int | None = None) -> list[str]:
    """Whole documents from every source, interleaved in a fixed order."""
    data = _load()
    streams = [list(data["sources"][name]) for name in sorted(data["sources"])]
    out, total = [], 0
    while any(streams):
        for s in streams:
            if s:
                d = s.pop(0)
                out.append(d)
                total += len(d.encode("utf-8"))
                if max_bytes is not None and total >= max_bytes:
                    return out
    return out


def texts(n: int, seed: int = 0) -> list[str]:
    """n paragraph-sized texts (blank-line separated blocks), drawn with `seed`."""
    paragraphs = [p for d in documents() for p in d.split("\n\n") if p.strip()]
    rng = random.Random(seed)
    return [rng.choice(paragraphs) for _ in range(n)]


def describe(docs: list[str]) -> str:
    size = sum(len(d.encode("utf-8")) for d in docs)
    return (f"{len(docs)} documents, {size / 1e6:.1f} MB UTF-8 (stdlib sources, fortunes, "
            f"gettext translations in ~150 languages, CJK samples, /usr/share/doc)")


if __name__ == "__main__":
    docs = documents()
    print(describe(docs))
    data = _load()
    for name, ds in sorted(data["sources"].items()):
        print(f"  {name}: {len(ds)} documents, {sum(len(d.encode()) for d in ds) / 1e6:.1f} MB")
