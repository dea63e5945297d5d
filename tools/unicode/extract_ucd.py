#!/usr/bin/env python3
"""Writes ucd-16.0-classes.txt, the Unicode 16.0 data the module's character
classes are generated from (tools/gen_unicode_tables.py reads it at build time).

Run once, by hand, in an environment with the two pinned PyPI packages:

    python3 -m venv /tmp/ucd && /tmp/ucd/bin/pip install unicodedata2==16.0.0 regex==2024.11.6
    /tmp/ucd/bin/python tools/unicode/extract_ucd.py --output tools/unicode/ucd-16.0-classes.txt

Sources:
  unicodedata2 16.0.0   general categories
  regex 2024.11.6       Alphabetic, White_Space, Join_Control (its tables are
                        Unicode 16.0; checked below against unicodedata2 for the
                        general category of every code point)

Checks before anything is written (any failure stops the script):
  - unicodedata2 reports 16.0.0 and regex is release 2024.11.6;
  - regex's \\p{gc=..} equals unicodedata2's category for every code point and
    every category the file holds, and for Cn (so both are on the same version);
  - the Alphabetic code points outside L*, M* and Nl are all symbols (So);
  - White_Space is the fixed set the cleaner spells out;
  - against the running interpreter's unicodedata: every code point it assigns
    keeps its category, except the changes listed in KNOWN_CHANGES for its
    version (printed);
  - with --additions FILE (a DerivedGeneralCategory-style list), every entry of
    that file agrees with the data written.
"""
import argparse
import importlib.metadata
import sys
import unicodedata

import regex
import unicodedata2

UNICODE_VERSION = "16.0.0"
REGEX_RELEASE = "2024.11.6"
CATEGORIES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc"]
WHITE_SPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
               0x202F, 0x205F, 0x3000}
# Category changes between the interpreter's Unicode version and 16.0 among the
# code points that version already assigns: code point -> (old, new).
KNOWN_CHANGES = {
    "15.1.0": {0x1171E: ("Mn", "Mc")},  # AHOM CONSONANT SIGN MEDIAL RA
    "16.0.0": {},
}
ALL_CODE_POINTS = "".join(chr(cp) for cp in range(0x110000))


def fail(message):
    print(f"extract_ucd: {message}", file=sys.stderr)
    sys.exit(1)


def ranges_of_regex(prop):
    return [(m.start(), m.end() - 1) for m in regex.finditer(r"\p{%s}+" % prop, ALL_CODE_POINTS)]


def code_points(ranges):
    return {cp for lo, hi in ranges for cp in range(lo, hi + 1)}


def ranges_of(cps):
    out = []
    for cp in sorted(cps):
        if out and cp == out[-1][1] + 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return [tuple(r) for r in out]


def read_list(path):
    out = {}
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cps, value = (x.strip() for x in line.split(";"))
        lo, _, hi = cps.partition("..")
        for cp in range(int(lo, 16), int(hi or lo, 16) + 1):
            out[cp] = value
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--output", required=True)
    ap.add_argument("--additions", help="a category list whose entries must agree with the output")
    args = ap.parse_args()

    if unicodedata2.unidata_version != UNICODE_VERSION:
        fail(f"unicodedata2 has Unicode {unicodedata2.unidata_version}, need {UNICODE_VERSION}")
    if importlib.metadata.version("regex") != REGEX_RELEASE:
        fail(f"regex is release {importlib.metadata.version('regex')}, need {REGEX_RELEASE}")

    category = [unicodedata2.category(chr(cp)) for cp in range(0x110000)]
    for cat in CATEGORIES + ["Cn"]:
        by_regex = code_points(ranges_of_regex("gc=" + cat))
        by_ucd = {cp for cp in range(0x110000) if category[cp] == cat}
        if by_regex != by_ucd:
            odd = sorted(by_regex ^ by_ucd)
            fail(f"regex and unicodedata2 disagree on {cat} for {len(odd)} code points, "
                 f"first U+{odd[0]:04X}")

    alphabetic = code_points(ranges_of_regex("Alphabetic"))
    alphabetic_rest = {cp for cp in alphabetic if category[cp][0] not in "LM" and category[cp] != "Nl"}
    if any(category[cp] != "So" for cp in alphabetic_rest):
        fail("an Alphabetic code point outside L*, M* and Nl is not a symbol")
    white_space = code_points(ranges_of_regex("White_Space"))
    if white_space != WHITE_SPACE:
        fail("White_Space differs from the cleaner's set")
    join_control = code_points(ranges_of_regex("Join_Control"))

    # The interpreter's own data: only known changes among assigned code points.
    expected = KNOWN_CHANGES.get(unicodedata.unidata_version)
    if expected is None:
        fail(f"no list of known changes from Unicode {unicodedata.unidata_version}")
    changes = {}
    for cp in range(0x110000):
        old = unicodedata.category(chr(cp))
        if old != "Cn" and old != category[cp]:
            changes[cp] = (old, category[cp])
    for cp, (old, new) in sorted(changes.items()):
        print(f"U+{cp:04X} {old} -> {new} {unicodedata2.name(chr(cp), '')}")
    if changes != expected:
        fail(f"category changes from Unicode {unicodedata.unidata_version} differ from KNOWN_CHANGES")
    print(f"{len(changes)} category change(s) from Unicode {unicodedata.unidata_version} among its "
          f"assigned code points, as expected")

    sections = [(cat, ranges_of(cp for cp in range(0x110000) if category[cp] == cat)) for cat in CATEGORIES]
    sections += [("Alphabetic", ranges_of(alphabetic_rest)), ("White_Space", ranges_of(white_space)),
                 ("Join_Control", ranges_of(join_control))]

    if args.additions:
        written = {cp: cat for cat, rs in sections[:len(CATEGORIES)] for cp in code_points(rs)}
        for cp, cat in read_list(args.additions).items():
            if written.get(cp) != cat:
                fail(f"{args.additions}: U+{cp:04X} is {cat} there, {written.get(cp, 'other')} here")
        print(f"every entry of {args.additions} agrees")

    lines = [
        "# ucd-16.0-classes.txt: the Unicode character data of the module's character classes.",
        f"# Unicode version: {UNICODE_VERSION}",
        "#",
        "# Made by tools/unicode/extract_ucd.py from the PyPI packages",
        f"# unicodedata2 {UNICODE_VERSION} (general categories) and regex {REGEX_RELEASE} (Alphabetic,",
        "# White_Space, Join_Control). tools/gen_unicode_tables.py generates the tokenizer's",
        "# pre-split classes and the text cleaner's classes from this file alone. Do not edit.",
        "#",
        "# Format as DerivedGeneralCategory.txt: one code point or an inclusive range",
        "# (first..last, hexadecimal) per line, \";\", a value. Values:",
        "#   Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc",
        "#                 general category; every code point not listed under one of",
        "#                 these has some other category (or is unassigned)",
        "#   Alphabetic    the Alphabetic code points whose category is not L*, M* or Nl",
        "#                 (Other_Alphabetic symbols); the rest of Alphabetic follows",
        "#                 from the categories",
        "#   White_Space   the White_Space property",
        "#   Join_Control  the Join_Control property",
        "# A code point has at most one general category; properties come on top.",
    ]
    for value, rs in sections:
        lines += ["", f"# {value}: {len(code_points(rs))} code points", ""]
        for lo, hi in rs:
            cps = f"{lo:04X}" if lo == hi else f"{lo:04X}..{hi:04X}"
            lines.append(f"{cps:<14}; {value}")
    with open(args.output, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
