import os
from pathlib import Path

import pytest

import _vornik_preprocessing_native_bindings as native_module


@pytest.fixture(scope="session")
def native():
    return native_module


# The published o200k_base split pattern.
O200K_PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])
VOCABULARY_PATH = Path(__file__).resolve().parents[2] / ".." / "shared" / "data" / "o200k_base.tiktoken"


@pytest.fixture(scope="session")
def o200k_reference():
    """tiktoken's encoder built from the same vocabulary file, without special tokens."""
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    path = Path(os.environ.get("VORNIK_VOCABULARY_PATH", VOCABULARY_PATH))
    if not path.exists():
        pytest.skip(f"vocabulary file not found at {path}")
    ranks = load_tiktoken_bpe(str(path))
    return tiktoken.Encoding("o200k_reference", pat_str=O200K_PATTERN, mergeable_ranks=ranks,
                             special_tokens={})
