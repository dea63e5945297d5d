"""A short tour of the module on the texts in examples/sample.txt."""
from pathlib import Path

import _vornik_preprocessing_native_bindings as native

texts = Path(__file__).with_name("sample.txt").read_text(encoding="utf-8").splitlines()
print(f"{native.__name__} {native.__version__}")
print("exports:", ", ".join(native.__all__))
print(f"{len(texts)} sample texts, first: {texts[0]!r}")
