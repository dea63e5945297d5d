"""A reference text cleaner on the third-party `regex` module.

It writes the 50 cleaning rules as ordinary regular expressions and lets a
backtracking engine apply them, so it shares no code or approach with the
native matchers. The character classes are spelled out explicitly:

  \\s  -> WS, the Unicode White_Space code points (U+180E is not one of them)
  \\d  -> ND, general category Nd from this interpreter's unicodedata
  \\b  -> a lookaround over WORD (Alphabetic, Mark, Nd, Pc, Join_Control)

"^" without MULTILINE matches only at the start of the text; matching is
case-sensitive; alternation is leftmost-first and quantifiers are greedy.
"""
import unicodedata

import regex

WS_CHARS = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000")
WS = f"[{WS_CHARS}]"


def _nd_class():
    parts = []
    start = None
    for cp in range(0x110001):
        inside = cp < 0x110000 and unicodedata.category(chr(cp)) == "Nd"
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            parts.append(f"\\U{start:08x}-\\U{cp - 1:08x}")
            start = None
    return "".join(parts)


ND_CHARS = _nd_class()
ND = f"[{ND_CHARS}]"
WORD = f"[\\p{{Alphabetic}}\\p{{M}}{ND_CHARS}\\p{{Pc}}\\u200c\\u200d]"
B = f"(?:(?<={WORD})(?!{WORD})|(?<!{WORD})(?={WORD}))"

CITIES = ("WASHINGTON|NEW YORK|LONDON|PARIS|BEIJING|MOSCOW|TOKYO|BERLIN|BRUSSELS|GENEVA|ROME|"
          "MADRID|SEOUL|SYDNEY|MEXICO CITY|LOS ANGELES|SAN\\s*FRANCISCO|CHICAGO|BOSTON|MIAMI|"
          "ATLANTA|HOUSTON|DALLAS|PHILADELPHIA|PHOENIX|SAN DIEGO|SEATTLE|DETROIT|DENVER")
STATES = ("Ala|Ariz|Ark|Calif|Colo|Conn|Del|Fla|Ga|Ill|Ind|Kan|Ky|La|Md|Mass|Mich|Minn|Miss|Mo|"
          "Mont|Neb|Nev|N\\.Y|N\\.C|N\\.D|Ohio|Okla|Ore|Pa|R\\.I|S\\.C|S\\.D|Tenn|Tex|Vt|Va|Wash|"
          "W\\.Va|Wis|Wyo")
HEADINGS = ("History|Biography|Early life|Background|Career|Personal life|Death|Legacy|Education|"
            "Awards|References|External links")

# (name, pattern in the usual notation, replacement with "$1" for group 1)
TRAINING_RULES = [
    ("T1", r"\[\d+\]([\.,;:\)\]])?", "$1"),
    ("T2", r"\s+\d+\]([\.,;])?", "$1"),
    ("T3", r"\[\d+\]\s*\n", "\n"),
    ("T4", r"\[\d+", ""),
    ("T5", r"\d+\]", ""),
    ("T6", r"\s*\((?:AP|AFP|Reuters|UPI|Bloomberg)\)\s*", ""),
    ("T7", r"\b(?:AP|AFP|Reuters|UPI|Bloomberg)\s*[-—]\s*", ""),
    ("T8", r"\s*\([A-Z]{2,}\)\s*", " "),
    ("T9", r"\b[A-Z]{2,}\s*[-—]\s*", ""),
    ("T10", r"^(?:" + CITIES + r")(?:,\s*[A-Z][A-Za-z.]*\s*)?[,—]\s*", ""),
    ("T11", r"\n(?:" + CITIES + r")(?:,\s*[A-Za-z.]+\s*)?[,—]\s*", "\n"),
    ("T12", r"—\s+(The|A)\s+", " $1 "),
    ("T13", r"^[A-Z][A-Z\s]+(?:,\s*(?:" + STATES + r")\.\s*)?[,—]\s*", ""),
    ("T14", r"\n[A-Z][A-Z\s]+(?:,\s*(?:" + STATES + r")\.\s*)?[,—]\s*", "\n"),
    ("T15", r",\s*(?:" + STATES + r")\.\s+", ", "),
    ("T16", r"\([A-Z]+\)\s*—\s*", "— "),
    ("T17", r"\b(?:ABSTRACT|BACKGROUND|OBJECTIVE|METHODS?|RESULTS?|CONCLUSIONS?|DISCUSSION|"
            r"INTRODUCTION)[\s:]*", ""),
    ("T18", r"(?:^|\n)\s*(?:BACKGROUND|OBJECTIVE|METHODS|RESULTS|CONCLUSION|CONCLUSIONS|"
            r"INTRODUCTION|DISCUSSION|ABSTRACT|SUMMARY):\s*", "\n"),
    ("T19", r"\.\s*(?:" + HEADINGS + r")\s*\n", ".\n"),
    ("T20", r"^\s*(?:" + HEADINGS + r")\s*\n", ""),
    ("T21", r"\.\s*Description\s*\n", ".\n"),
    ("T22", r"^\s*Description\s*\n", ""),
    ("T23", r"\s+(?:EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC)([,\.]?)\s+", "$1 "),
    ("T24", r"\s+at\s+\d{1,2}:\d{2}\s*(?:AM|PM|am|pm)?\s*"
            r"(?:EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC)?\s*[,\.]?", " "),
    ("T25", r"^This (?:paper|study|article|abstract|research|work)\s+(?:presents|discusses|"
            r"examines|explores|investigates|demonstrates|shows|describes)\s*", ""),
    ("T26", r"\nThis (?:paper|study|article|abstract|research|work)\s+(?:presents|discusses|"
            r"examines|explores|investigates|demonstrates|shows|describes)\s*", "\n"),
    ("T27", r"^\d+\.\s+", ""),
    ("T28", r"\n\d+\.\s+", "\n"),
]
TRAINING_ORDER = ["T1", "T2", "T3", "T4", "T5", "T16", "T6", "T7", "T8", "T9", "T10", "T11",
                  "T12", "T15", "T13", "T14"] + [f"T{i}" for i in range(17, 29)]

BASE_RULES = [
    ("B1", "[\u200b-\u200d\ufeff]", ""),
    ("B2", "\u00a0", " "),
    ("B3", "\u00e2\u20ac\u2122", "'"),
    ("B4", "\u00e2\u20ac\u0153", '"'),
    ("B5", "\u00e2\u20ac\u009d", '"'),
    ("B6", "\u00e2\u20ac\"", "\u2014"),
    ("B7", "\u00e2\u20ac\u201c", "\u2013"),
    ("B8", "&#39;", "'"),
    ("B9", "&quot;", '"'),
    ("B10", "&amp;", "&"),
    ("B11", "&lt;", "<"),
    ("B12", "&gt;", ">"),
    ("B13", "&nbsp;", " "),
    ("B14", r"&#(\d+);", ""),
    ("B15", r"&?#39;?", "'"),
    ("B16", r"&?quot;", '"'),
    ("B17", r"<br\s*/?>", " "),
    ("B18", r"</?(p|div|span|strong|em|b|i|ul|ol|li|h[1-6])>", ""),
    ("B19", "  +", " "),
    ("B20", r"\n\n\n+", "\n\n"),
    ("B21", " \n", "\n"),
    ("B22", "\n ", "\n"),
]


def _translate(pattern):
    """Spells \\s, \\d and \\b out, inside and outside character classes."""
    out = []
    i = 0
    in_class = False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            n = pattern[i + 1]
            if n == "s":
                out.append(WS_CHARS if in_class else WS)
            elif n == "d":
                out.append(ND_CHARS if in_class else ND)
            elif n == "b" and not in_class:
                out.append(B)
            else:
                out.append(c + n)
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
        elif c == "]" and in_class:
            in_class = False
        out.append(c)
        i += 1
    return "".join(out)


def _compile(rules):
    compiled = {}
    for name, pattern, replacement in rules:
        rx = regex.compile(_translate(pattern))

        def substitute(m, replacement=replacement):
            return replacement.replace("$1", m.group(1) or "") if "$1" in replacement else replacement

        compiled[name] = (rx, substitute)
    return compiled


_TRAINING = _compile(TRAINING_RULES)
_BASE = _compile(BASE_RULES)
_WS_TRIM = "".join(chr(c) for c in [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def clean(text, training):
    steps = []
    if training:
        steps += [_TRAINING[name] for name in TRAINING_ORDER]
    steps += [_BASE[name] for name, _, _ in BASE_RULES]
    for rx, substitute in steps:
        text = rx.sub(substitute, text)
    text = text.strip(_WS_TRIM)
    return text.strip("'\"")


def rules_that_change(text, training):
    """Names of the rules that change `text` on its way through the cleaner."""
    changed = []
    steps = TRAINING_ORDER if training else []
    steps = [(name, _TRAINING[name]) for name in steps] + [(name, _BASE[name]) for name, _, _ in BASE_RULES]
    for name, (rx, substitute) in steps:
        new = rx.sub(substitute, text)
        if new != text:
            changed.append(name)
        text = new
    return changed
