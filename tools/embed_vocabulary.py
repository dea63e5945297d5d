#!/usr/bin/env python3
"""Turn an o200k_base .tiktoken file into the blob embedded in the module.

Input: one "<base64 token bytes> <rank>" line per token, ranks 0..N-1; the
file's SHA-256 must match --sha256.

The blob is laid out so that the tokenizer can use it in place, without any
work at first use (all integers little-endian):

    offset 0       magic      b"VOCB"
           4       format     uint32  3
           8       count      uint32  N
          12       table_bits uint32  B
          16       byte_rank  uint32[256]    rank of each single byte
        1040       pair_rank  uint32[65536]  rank of each two-byte string (index
                                             first byte * 256 + second), or ~0
      263184       offsets    uint32[N + 1]  token i is bytes[offsets[i]:offsets[i+1]]
                   (zero padding to a multiple of 16)
                   table      2**B entries of 16 bytes, open addressing with
                              linear probing from slot hash >> (64 - B):
                                uint64 prefix  the key's first (up to) 8 bytes as a
                                               little-endian word, zero-padded
                                uint32 meta    length << 24 | rank, or ~0 when empty
                                uint32 offset  where the key starts in bytes
                   bytes      the token byte strings, concatenated in rank order

A lookup of a key of up to 8 bytes touches one table entry and nothing else.

The hash must equal the C++ one in src/pre_processor/o200k/vocabulary.h:
    h = n * 0x9E3779B97F4A7C15
    for each 8-byte little-endian word w of the key (the last one zero-padded):
        h = (h ^ w) * 0xBF58476D1CE4E5B9;  h ^= h >> 31
    h *= 0x94D049BB133111EB;  h ^= h >> 29            (all modulo 2**64)

Also writes an assembler file that embeds the blob between the symbols
vornik_vocabulary_begin and vornik_vocabulary_end.
"""
import argparse
import base64
import hashlib
import struct
import sys

M64 = (1 << 64) - 1
FORMAT = 3
EMPTY = 0xFFFFFFFF


def key_hash(key: bytes) -> int:
    h = (len(key) * 0x9E3779B97F4A7C15) & M64
    for i in range(0, len(key), 8):
        w = int.from_bytes(key[i:i + 8], "little")
        h = ((h ^ w) * 0xBF58476D1CE4E5B9) & M64
        h ^= h >> 31
    h = (h * 0x94D049BB133111EB) & M64
    return h ^ (h >> 29)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--sha256", required=True)
    ap.add_argument("--blob", required=True)
    ap.add_argument("--asm", required=True)
    args = ap.parse_args()

    raw = open(args.input, "rb").read()
    digest = hashlib.sha256(raw).hexdigest()
    if digest != args.sha256.lower():
        print(f"{args.input}: SHA-256 {digest} does not match {args.sha256}", file=sys.stderr)
        return 1

    tokens = {}
    for line in raw.splitlines():
        if not line:
            continue
        b64, rank = line.split()
        tokens[int(rank)] = base64.b64decode(b64, validate=True)
    count = len(tokens)
    if sorted(tokens) != list(range(count)):
        print(f"{args.input}: ranks are not 0..{count - 1}", file=sys.stderr)
        return 1
    by_bytes = {tok: rank for rank, tok in tokens.items()}
    if len(by_bytes) != count or any(not t for t in by_bytes):
        print(f"{args.input}: token byte strings are empty or not unique", file=sys.stderr)
        return 1
    byte_rank = []
    for b in range(256):
        if bytes([b]) not in by_bytes:
            print(f"{args.input}: byte {b} has no token", file=sys.stderr)
            return 1
        byte_rank.append(by_bytes[bytes([b])])

    pair_rank = [EMPTY] * 65536
    for a in range(256):
        for b in range(256):
            pair_rank[a * 256 + b] = by_bytes.get(bytes([a, b]), EMPTY)
    max_length = max(len(t) for t in by_bytes)
    if max_length > 255 or count >= 1 << 24:
        print(f"{args.input}: tokens too long or too many for the table layout", file=sys.stderr)
        return 1

    offsets = [0]
    for i in range(count):
        offsets.append(offsets[-1] + len(tokens[i]))

    bits = 1
    while (1 << bits) < count * 5 // 2:  # load factor below 0.4
        bits += 1
    mask = (1 << bits) - 1
    table = [None] * (1 << bits)
    for rank in range(count):
        key = tokens[rank]
        slot = key_hash(key) >> (64 - bits)
        while table[slot] is not None:
            slot = (slot + 1) & mask
        prefix = int.from_bytes(key[:8], "little")
        table[slot] = struct.pack("<QII", prefix, (len(key) << 24) | rank, offsets[rank])
    empty = struct.pack("<QII", 0, EMPTY, 0)

    with open(args.blob, "wb") as out:
        out.write(b"VOCB")
        out.write(struct.pack("<III", FORMAT, count, bits))
        out.write(struct.pack("<256I", *byte_rank))
        out.write(struct.pack("<65536I", *pair_rank))
        out.write(struct.pack(f"<{count + 1}I", *offsets))
        if out.tell() % 16:
            out.write(b"\0" * (16 - out.tell() % 16))
        out.write(b"".join(e if e is not None else empty for e in table))
        for i in range(count):
            out.write(tokens[i])

    blob_path = args.blob.replace("\\", "/").replace('"', '\\"')
    with open(args.asm, "w") as asm:
        asm.write(
            '    .section .rodata\n'
            '    .balign 64\n'
            '    .global vornik_vocabulary_begin\n'
            '    .global vornik_vocabulary_end\n'
            'vornik_vocabulary_begin:\n'
            f'    .incbin "{blob_path}"\n'
            'vornik_vocabulary_end:\n'
            '    .byte 0\n'
            '    .section .note.GNU-stack,"",@progbits\n'
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
