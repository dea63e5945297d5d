import os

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


# Under AddressSanitizer (tools/test.sh runs the suite once against a sanitized
# build) the address space is reserved in terabytes and freed memory waits in
# quarantine, so tests that cap or measure memory say nothing there.
SANITIZED = os.environ.get("VORNIK_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "plain_memory: caps or measures memory; skipped under AddressSanitizer")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="caps or measures memory, which AddressSanitizer changes")
    for item in items:
        if "plain_memory" in item.keywords:
            item.add_marker(skip)
