#!/usr/bin/env python3
"""Turn an o200k_base .tiktoken file into the blob embedded in the module.

Input: one "<base64 token bytes> <rank>" line per token, ranks 0..N-1.
Output blob (little-endian):
    magic    b"VOCB"
    count    uint32  N
    offsets  uint32[N + 1]  token i is bytes[offsets[i]:offsets[i+1]]
    bytes    the token byte strings, concatenated in rank order

Also writes an assembler file that embeds the blob between the symbols
vornik_vocabulary_begin and vornik_vocabulary_end.
"""
import argparse
import base64
import hashlib
import struct
import sys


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
    for lineno, line in enumerate(raw.splitlines(), 1):
        if not line:
            continue
        b64, rank = line.split()
        tokens[int(rank)] = base64.b64decode(b64, validate=True)
    count = len(tokens)
    if sorted(tokens) != list(range(count)):
        print(f"{args.input}: ranks are not 0..{count - 1}", file=sys.stderr)
        return 1

    offsets = [0]
    for i in range(count):
        offsets.append(offsets[-1] + len(tokens[i]))
    with open(args.blob, "wb") as out:
        out.write(b"VOCB")
        out.write(struct.pack("<I", count))
        out.write(struct.pack(f"<{count + 1}I", *offsets))
        for i in range(count):
            out.write(tokens[i])

    blob_path = args.blob.replace("\\", "/").replace('"', '\\"')
    with open(args.asm, "w") as asm:
        asm.write(
            '    .section .rodata\n'
            '    .balign 16\n'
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
