#!/usr/bin/env python3
"""Turn an o200k_base .tiktoken file into the blob embedded in the module.

Input: one "<base64 token bytes> <rank>" line per token, ranks 0..N-1; the
file's SHA-256 must match --sha256.

The blob is laid out so that the tokenizer can use it in place, without any
work at first use (all integers little-endian):

    offset 0       magic      b"VOCB"
           4       format     uint32  4
           8       count      uint32  N
          12       table_bits uint32  B   the full table has 2**B slots
          16       hot_bits   uint32  H   the hot table has 2**H slots
          20       hot_count  uint32  K   the hot table holds ranks below K
          24       bloom_bits uint32  F   the filter has 2**F bits
          28       (zero)
          32       byte_rank  uint32[256]    rank of each single byte
        1056       pair_rank  uint32[65536]  rank of each two-byte string (index
                                             first byte * 256 + second), or ~0
      263200       offsets    uint32[N + 1]  token i is bytes[offsets[i]:offsets[i+1]]
                   (zero padding to a multiple of 64)
                   bloom      2**F bits      a Bloom filter over every token
                   hot        2**H entries of 8 bytes, the tokens of rank below K:
                                uint32 meta    length << 24 | rank, or ~0 when empty
                                uint32 prefix  the key's first (up to) 4 bytes
                   table      2**B entries of 16 bytes, every token:
                                uint64 prefix  the key's first (up to) 8 bytes
                                uint32 meta    length << 24 | rank, or ~0 when empty
                                uint32 offset  where the key starts in bytes
                   bytes      the token byte strings, concatenated in rank order,
                              then 16 zero bytes

Prefixes are little-endian words, zero-padded. Both tables use open addressing
with linear probing from slot hash >> (64 - bits).

Why three structures: most lookups while merging are either not tokens or
frequent (low-rank) tokens. The filter (256 KiB) rejects almost every
non-token and the hot table (512 KiB, with the low ranks' offsets and bytes
at the start of their arrays) answers the frequent ones, all within a core's
L2 cache; only the rest reaches the 8 MiB full table.

The hashes must equal the C++ ones in src/pre_processor/bpe/vocabulary.h:
    key_hash: h = n * 0x9E3779B97F4A7C15
              for each 8-byte little-endian word w of the key (the last one
              zero-padded): h = (h ^ w) * 0xBF58476D1CE4E5B9;  h ^= h >> 31
              h *= 0x94D049BB133111EB;  h ^= h >> 29
    filter:   g = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93;  g ^= g >> 32
              bits g, g >> 21 and g >> 42, each taken modulo 2**F
    (all modulo 2**64)

Also writes an assembler file that embeds the blob between the symbols
vornik_vocabulary_begin and vornik_vocabulary_end.
"""
import argparse
import base64
import hashlib
import struct
import sys

M64 = (1 << 64) - 1
FORMAT = 4
HOT_COUNT = 32768
HOT_BITS = 16
BLOOM_BITS = 21
EMPTY = 0xFFFFFFFF


def key_hash(key: bytes) -> int:
    h = (len(key) * 0x9E3779B97F4A7C15) & M64
    for i in range(0, len(key), 8):
        w = int.from_bytes(key[i:i + 8], "little")
        h = ((h ^ w) * 0xBF58476D1CE4E5B9) & M64
        h ^= h >> 31
    h = (h * 0x94D049BB133111EB) & M64
    return h ^ (h >> 29)


def filter_bits(h: int, bits: int):
    g = ((h ^ (h >> 32)) * 0xD6E8FEB86659FD93) & M64
    g ^= g >> 32
    mask = (1 << bits) - 1
    return (g & mask, (g >> 21) & mask, (g >> 42) & mask)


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
    hot_mask = (1 << HOT_BITS) - 1
    table = [None] * (1 << bits)
    hot = [None] * (1 << HOT_BITS)
    bloom = bytearray((1 << BLOOM_BITS) // 8)
    for rank in range(count):
        key = tokens[rank]
        h = key_hash(key)
        meta = (len(key) << 24) | rank
        slot = h >> (64 - bits)
        while table[slot] is not None:
            slot = (slot + 1) & mask
        table[slot] = struct.pack("<QII", int.from_bytes(key[:8], "little"), meta, offsets[rank])
        if rank < HOT_COUNT:
            slot = h >> (64 - HOT_BITS)
            while hot[slot] is not None:
                slot = (slot + 1) & hot_mask
            hot[slot] = struct.pack("<II", meta, int.from_bytes(key[:4], "little"))
        for b in filter_bits(h, BLOOM_BITS):
            bloom[b >> 3] |= 1 << (b & 7)

    with open(args.blob, "wb") as out:
        out.write(b"VOCB")
        out.write(struct.pack("<7I", FORMAT, count, bits, HOT_BITS, min(HOT_COUNT, count), BLOOM_BITS, 0))
        out.write(struct.pack("<256I", *byte_rank))
        out.write(struct.pack("<65536I", *pair_rank))
        out.write(struct.pack(f"<{count + 1}I", *offsets))
        if out.tell() % 64:
            out.write(b"\0" * (64 - out.tell() % 64))
        out.write(bloom)
        empty_hot = struct.pack("<II", EMPTY, 0)
        out.write(b"".join(e if e is not None else empty_hot for e in hot))
        empty = struct.pack("<QII", 0, EMPTY, 0)
        out.write(b"".join(e if e is not None else empty for e in table))
        for i in range(count):
            out.write(tokens[i])
        out.write(b"\0" * 16)  # lets readers copy any token 16 bytes at a time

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
