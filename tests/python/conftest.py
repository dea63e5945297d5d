import pytest

import o200k_reference as reference_encoding

import _vornik_preprocessing_native_bindings as native_module


@pytest.fixture(scope="session")
def native():
    return native_module


@pytest.fixture(scope="session")
def o200k_reference():
    """tiktoken's encoder built from the same vocabulary file, without special tokens."""
    pytest.importorskip("tiktoken")
    path = reference_encoding.vocabulary_path()
    if not path.exists():
        pytest.skip(f"vocabulary file not found at {path}")
    return reference_encoding.encoding(path)
