// The JSON form of a fitted TfidfVectorizer: one compact, deterministic JSON
// text that the reader turns back into the same vectorizer.
//
// Writing: members in the fixed order
//   {"count_vectorizer":{"params":{"ngram_range":[..],"min_df":x,"max_df":x,
//    "sublinear_tf":b},"vocab":[[[t0,t1,t2,t3],column],...]},"idf":[x,...]}
// with no whitespace, the vocabulary sorted by column (stable: entries with
// equal columns, which only a vectorizer read from a file can have, keep the
// map's order), every f32 in the number text of float_text.h (non-finite
// values become null). Pure ASCII, no final line feed. One pass over the map
// places a fitted vocabulary by column (a stable sort when the columns are
// not 0..V-1); the text goes into one buffer sized once, large vocabularies
// and weight lists formatted in chunks on the worker pool at their offsets.
//
// Reading: one pass over the bytes. Lenient about layout (members in any
// order, unknown members of any value and any depth skipped, a record may be a
// positional array of its fields, token arrays of any length, whitespace),
// strict about value types; nothing is checked across members. Unknown values
// are skipped without recursion (one bit per open container, on the heap), so
// nesting depth costs no stack; every buffer grows only with the bytes read.
// The vocabulary pairs are collected first and the map is built from all of
// them at once (on the worker pool when large); a large one (50,000 pairs or
// more) is built from a helper thread while the rest of the text is read.
// Errors carry the exact description, then " at line L column C" (L counts
// line feeds before the error point, C the bytes from the start of that line);
// the message has no prefix, callers add their own. A failed read leaves
// nothing behind.
//
// All functions are pure and thread-safe; they keep no state between calls.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "vectorizer/count_vectorizer.h"
#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

// Appends the JSON text of `vectorizer` to `out` (byte-exact, no whitespace).
void append_json_bytes(const TfidfVectorizer& vectorizer, std::string& out);

// The JSON text; the writer has no failure of its own (allocation failure is
// std::bad_alloc), the Result keeps room for one.
Result<std::string> to_json_bytes(const TfidfVectorizer& vectorizer);

// Reads a vectorizer; on failure Error{ErrorKind::Format, "<description> at
// line L column C"}.
Result<TfidfVectorizer> from_json_bytes(std::string_view text);

// Reads a text whose whole value (whitespace aside) is the value of a `vocab`
// member: an array of [[token, ...], column] pairs, the first four tokens of
// each packed into its key (missing positions 0), later pairs replacing the
// column of an earlier equal key. Same error texts as from_json_bytes.
Result<Vocabulary> deserialize_vocab(std::string_view text);

}  // namespace vornik::pre_processor
