"""tiktoken's encoder for o200k_base, built from the vocabulary file the module
embeds: the independent reference for token IDs in tests and benchmarks."""
import os
from pathlib import Path

# The published o200k_base split pattern.
PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])


def vocabulary_path() -> Path:
    """The build's default vocabulary location, unless VORNIK_VOCABULARY_PATH says otherwise."""
    default = Path(__file__).resolve().parents[2] / ".." / "shared" / "data" / "o200k_base.tiktoken"
    return Path(os.environ.get("VORNIK_VOCABULARY_PATH", default))


def encoding(path=None):
    """The reference encoder, without special tokens."""
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    ranks = load_tiktoken_bpe(str(path or vocabulary_path()))
    return tiktoken.Encoding("o200k_reference", pat_str=PATTERN, mergeable_ranks=ranks, special_tokens={})
