"""Texts that exercise the cleaning rules: realistic documents and seeded
random strings built from the characters and words the rules react to."""
import random

# Pieces the rules react to, and characters around them that matter: every kind
# of White_Space, U+180E (not White_Space), digits of other scripts, word
# characters outside ASCII (letters, marks, connector punctuation, joiners,
# circled letters) for the word boundary, dashes, brackets, entities, mojibake.
TRIGGER_PIECES = [
    " ", " ", " ", "  ", "\n", "\n", "\n\n", "\t", "\r", "\x0b", "\x0c", "\x85", "\xa0", "\u1680",
    "\u2003", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u180e", "\u200b",
    "\u200c", "\u200d", "\ufeff",
    "0", "1", "7", "12", "39", "2020", "\u0663", "\u06f5", "\u096b", "\uff11", "\u2460", "\u00b2",
    "[", "]", "(", ")", ".", ",", ";", ":", "-", "—", "–", "'", '"', "/", "<", ">", "&", "#",
    "a", "b", "x", "T", "A", "Z", "é", "\u0301", "_", "\u203f", "\u24b6", "\u2160", "ß", "Ω", "中",
    "\U0001f600", "\U0001f130", "\U0001d7ce",
    "AP", "AFP", "Reuters", "UPI", "Bloomberg", "NASA", "ABC", "COVID",
    "WASHINGTON", "NEW YORK", "SAN", "FRANCISCO", "SAN DIEGO", "LOS ANGELES", "MEXICO CITY",
    "Calif", "N.Y", "Mo", "Mont", "W.Va", "Tex",
    "ABSTRACT", "BACKGROUND", "METHOD", "METHODS", "RESULT", "CONCLUSION", "CONCLUSIONS", "SUMMARY",
    "INTRODUCTION", "DISCUSSION", "OBJECTIVE",
    "History", "Early life", "External links", "Description",
    "EST", "UTC", "GMT", "PDT", "at", "AM", "pm",
    "The", "This ", "study", "paper", "shows", "presents", "work",
    "&amp;", "&lt;", "&gt;", "&quot;", "quot;", "&#39;", "#39", "&nbsp;", "&#169;", "&#",
    "<br", "<br/>", "<br >", "<p>", "</p>", "<P>", "<h3>", "<h7>", "<li>", "<b>", "</strong>",
    "\u00e2\u20ac\u2122", "\u00e2\u20ac\u0153", "\u00e2\u20ac\u009d", "\u00e2\u20ac\"",
    "\u00e2\u20ac\u201c", "\u00e2\u20ac",
]


# Near-matches and matches of single rules, to be mixed with the pieces above so
# that random strings hit every rule, its edges and its interplay with others.
FRAGMENTS = [
    "[12]", "[3].", "[4]]", "[[1]2]\n", "[7] \n", " 12]", "\u2003\u0663]", " 5];", "x[9", "9]",
    "(AP) ", " (Reuters) ", "\t(UPI)", "(NASA)", " (AB) ", "(ABC) \u2014 ", "(X)\u2014",
    "AP - ", "xAP-", "\u00e9AFP \u2014", "_Reuters -", "Bloomberg\u2014", "COVID-", "AB -", "ABC\u2014",
    "WASHINGTON, ", "NEW YORK, N.Y. \u2014 ", "SAN  FRANCISCO, Calif. \u2014 ", "LONDON\u2014",
    "\nPARIS, France, ", "\nSAN\u2028FRANCISCO, x, ", "\nDENVER \u2014", "\nMOSCOW,",
    "\u2014 The ", "\u2014\tA\u3000", "\u2014 Then ", ", Calif. ", ",N.Y.\n", ", Mo. ", ",Mont.  ",
    "HEADLINE TEXT, Tex. \u2014 ", "\nSOME WORDS \u2014 ", "\nA B\nC, Ga. , ", "\nAB\n\nCD,",
    "CONCLUSIONS:", "RESULTS: ", "METHOD", "\nSUMMARY: ", "\n  SUMMARY:\n", "SUMMARY:",
    ". History\n", ".\u2003Early life \n\n", ". Awards", "\nReferences\n", ". Description\n",
    "Description \n", " EST ", "\u00a0UTC, ", " GMT.\n", " PDT,x", " at 9:05", " at 10:30 AM EST, ",
    "\tat\u20037:45pm.", " at \u0661\u0662:\u0663\u0664 ", " at 123:45", "This study shows ",
    "\nThis paper presents", "This work\n\ndescribes", "1. ", "\n2. ", "\n\u0663. x", "\n10.\n",
    "&amp;amp;", "&amp;lt;b&amp;gt;", "&#8217;", "&#\u0661\u0662;", "&#39", "quot;", "&&#39;;",
    "<br  />", "<br/ >", "<h1>", "</h6>", "<div>", "<//p>", "<em >",
]


def random_texts(seed, count, max_pieces=30):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randint(0, max_pieces)
        pieces = [rng.choice(FRAGMENTS) if rng.random() < 0.3 else rng.choice(TRIGGER_PIECES)
                  for _ in range(n)]
        out.append("".join(pieces))
    return out


_CITIES = ["WASHINGTON", "NEW YORK", "LONDON", "PARIS", "SAN FRANCISCO", "SAN\nFRANCISCO",
           "MEXICO CITY", "DENVER", "SEOUL"]
_STATES = ["Calif.", "N.Y.", "Tex.", "Mont.", "Mo.", "W.Va.", "Ill."]
_WIRES = ["(AP)", "(Reuters)", "(AFP)", "(UPI)", "(Bloomberg)", "(CNN)", "(XYZ)"]
_SENTENCES = [
    "The president said the talks would continue",
    "Stocks rose 3.5% on Monday as investors weighed the data",
    "Officials declined to comment on the report",
    "The company, founded in 1998, employs 4,000 people",
    "Café owners say the new rules &amp; fees hurt business",
    "It\u00e2\u20ac\u2122s a \u00e2\u20ac\u0153big deal\u00e2\u20ac\u009d for the city",
    "The COVID-19 pandemic changed travel",
    "Prices fell 2 percent&nbsp;in May",
    "She wrote &quot;hello&quot; and left",
    "A\u00a0spokesman confirmed the deal\u200b",
    "We measured 12 samples [3] and 4 controls [4, 5]",
]
_ABSTRACT_OPENINGS = ["This study shows", "This paper presents", "This work examines",
                      "This article   describes", "This research investigates"]


def _news(rng):
    parts = []
    head = rng.choice(_CITIES)
    if rng.random() < 0.5:
        head += ", " + rng.choice(_STATES)
    parts.append(head + rng.choice([" — ", ", ", " - "]))
    if rng.random() < 0.5:
        parts.append(rng.choice(_WIRES) + rng.choice([" — ", " ", " - "]))
    for _ in range(rng.randint(2, 8)):
        s = rng.choice(_SENTENCES)
        if rng.random() < 0.3:
            s += f" [{rng.randint(1, 99)}]"
        if rng.random() < 0.2:
            s += f" at {rng.randint(1, 12)}:{rng.randint(0, 59):02d} {rng.choice(['AM', 'pm', ''])} " \
                 f"{rng.choice(['EST', 'GMT', 'UTC', ''])}"
        if rng.random() < 0.2:
            s = rng.choice(["<p>", "<b>", "<br/>", "<span>"]) + s + rng.choice(["</p>", "</b>", "<br>"])
        parts.append(s + rng.choice([". ", ".\n", ".  ", ".\n\n\n", ". Reuters - ", "; "]))
        if rng.random() < 0.15:
            parts.append("\n" + rng.choice(_CITIES) + ", " + rng.choice(["Calif.", "Tex"]) + " — ")
        if rng.random() < 0.1:
            parts.append("\nSOME HEADLINE HERE, " + rng.choice(_STATES) + " — ")
    return "".join(parts)


def _abstract(rng):
    parts = []
    if rng.random() < 0.5:
        parts.append(rng.choice(["ABSTRACT: ", "BACKGROUND: ", "Description\n", "History\n"]))
    parts.append(rng.choice(_ABSTRACT_OPENINGS) + " ")
    for label in ["", "METHODS: ", "RESULTS: ", "CONCLUSIONS: ", "\nDISCUSSION: "]:
        if label and rng.random() < 0.6:
            parts.append(label)
        for _ in range(rng.randint(1, 3)):
            parts.append(rng.choice(_SENTENCES) + rng.choice([". ", ".\n", "[12]. ", " [7]\n"]))
    if rng.random() < 0.4:
        parts.append("\n1. First point\n2. Second point\n")
    if rng.random() < 0.3:
        parts.append(". Early life\nBorn in a small town.\nExternal links\n")
    if rng.random() < 0.3:
        parts.append(". Description\n\nThis paper presents &lt;data&gt; &#169; &#39;ok&#39; "
                     "\u00e2\u20ac\"quoted\u00e2\u20ac\u201c and #39; or quot;\n")
    if rng.random() < 0.2:
        parts.insert(0, "1. ")
    return "".join(parts)


def documents(seed, count):
    rng = random.Random(seed)
    return [(_news if rng.random() < 0.5 else _abstract)(rng) for _ in range(count)]
