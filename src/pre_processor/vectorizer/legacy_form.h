// Reading the legacy form of a fitted TfidfVectorizer: the varint-encoded bytes
// that older releases saved. Nothing writes this form any more.
//
// Front to back, no header, fill or checksum, little-endian:
//   L (varint), L n-gram sizes (varints); min_df, max_df (f32 each); the
//   sublinear_tf flag (one byte, 0 or 1); V (varint), V pairs of key (varint up
//   to 128 bits) and column (varint); D (varint), D IDF weights (f32 each).
// A varint's first byte b is the value itself for 0..250; 251, 252 and 253 are
// followed by a u16, u32 or u64 and 254 by a u128 (only for keys); 255 is never
// valid. Longer encodings than needed are accepted. Bytes after the last weight
// are ignored. A key that repeats keeps its last column.
//
// Nothing is checked beyond the encoding: sizes, columns and the number of
// weights are taken as read. The three ways to fail (input ended early, with
// the number of bytes missing for the field being read; a varint tag not
// allowed for the field; a flag byte other than 0 or 1) each give
// Error{Format, kLegacyFormMessage + ": " + what went wrong}, and the first one
// met in reading order is the one reported.
//
// Room for the L sizes, V entries and D weights is reserved up front, but never
// more than the remaining bytes can hold (every size and key or column takes at
// least one byte, every weight four): a count that the input cannot back ends
// in the "input ended early" error of the item that runs out, as any short
// input does, after allocations bounded by a small multiple of the input size.
// Linear time; pure and thread-safe; keeps no reference to the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

// The sentence that opens every error message of the legacy reader.
inline constexpr std::string_view kLegacyFormMessage = "Failed to deserialize vectorizer from legacy varint bytes";

Result<TfidfVectorizer> from_legacy_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vornik::pre_processor
