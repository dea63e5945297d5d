import pytest

import _vornik_preprocessing_native_bindings as native_module


@pytest.fixture(scope="session")
def native():
    return native_module
