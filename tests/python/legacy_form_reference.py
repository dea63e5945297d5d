"""A writer of the older varint form of a fitted vectorizer, from its JSON text.

The module only reads that form; this independent writer makes ".bin" files
for the tests and the benchmark."""
from __future__ import annotations

import json
import struct


def varint(value: int) -> bytes:
    """The shortest encoding: one byte up to 250, else a tag and 2, 4, 8 or 16 little-endian bytes."""
    if value <= 250:
        return bytes([value])
    for tag, fmt, limit in ((251, "<H", 1 << 16), (252, "<I", 1 << 32), (253, "<Q", 1 << 64)):
        if value < limit:
            return bytes([tag]) + struct.pack(fmt, value)
    return b"\xfe" + value.to_bytes(16, "little")


def legacy_bytes(json_text: str) -> bytes:
    doc = json.loads(json_text)
    params, vocab = doc["count_vectorizer"]["params"], doc["count_vectorizer"]["vocab"]
    out = bytearray(varint(len(params["ngram_range"])))
    for size in params["ngram_range"]:
        out += varint(size)
    out += struct.pack("<ff?", params["min_df"], params["max_df"], params["sublinear_tf"])
    out += varint(len(vocab))
    for words, column in vocab:
        out += varint(sum(w << (32 * i) for i, w in enumerate(words))) + varint(column)
    out += varint(len(doc["idf"])) + struct.pack(f"<{len(doc['idf'])}f", *doc["idf"])
    return bytes(out)
