"""A short tour of the module on the texts in examples/sample.txt."""
from pathlib import Path

import _vornik_preprocessing_native_bindings as native

texts = Path(__file__).with_name("sample.txt").read_text(encoding="utf-8").splitlines()
print(f"{native.__name__} {native.__version__}: {len(texts)} sample texts")

# Cleaning: Training mode also strips source boilerplate; Inference only repairs.
cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Inference)
cleaned = cleaner.clean_batch(texts)
print("cleaned:", repr(cleaned[0][:60]), "...")

# o200k_base token IDs and back.
token_lists = native.tokenize(cleaned)
print("tokens of the first text:", token_lists[0][:12], "...")
assert native.reverse_tokenize(token_lists[0]) == cleaned[0]

# Overlapping windows over a long token sequence.
chunker = native.NativeTokenChunker(chunk_size=24, overlap=4, min_chunk_size=8)
windows = chunker.chunk([t for seq in token_lists for t in seq])
print(f"{len(windows)} windows of sizes", [len(w) for w in windows])

# TF-IDF over token 2- to 4-grams, returned as CSR arrays.
params = native.NativeVectorizerParams(min_df=1.0, max_df=1.0, sublinear_tf=True)
vectorizer = native.NativeTfidfVectorizer(cleaned, params)
(rows, cols), data, indices, indptr = vectorizer.transform(cleaned[:2])
print(f"TF-IDF: {vectorizer.num_features} features; first two rows: shape ({rows}, {cols}),",
      f"{len(data)} stored values, row sums of squares",
      [round(float((data[indptr[i]:indptr[i + 1]] ** 2).sum()), 4) for i in range(rows)])
