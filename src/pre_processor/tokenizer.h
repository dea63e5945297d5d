// o200k_base tokenization and decoding.
//
// tokenize() encodes each text into the token IDs of the published o200k_base
// encoding (special tokens are ordinary text here). Small inputs are encoded in
// the calling thread; large ones on the worker pool with a progress bar on
// standard error. Results are in input order either way.
//
// decode_tokens() concatenates the byte strings of the IDs; invalid UTF-8 is
// replaced (one U+FFFD per maximal ill-formed subsequence) with a Warn event.
// IDs at or above kVocabularySize are refused (ErrorKind::InvalidArgument).
//
// The tokenizer is built once per process from data embedded in the module, on
// first use; concurrent first users wait for that one build. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vornik::pre_processor {

using TokenId = std::uint32_t;
using TokenSequence = std::vector<TokenId>;

inline constexpr std::uint32_t kVocabularySize = 199'998;

// Items per unit of pool work for a list of n items: max(n / 100, 1000).
inline std::size_t work_chunk_size(std::size_t n) { return n / 100 > 1000 ? n / 100 : 1000; }

std::vector<TokenSequence> tokenize(std::span<const std::string> texts);
// The same for texts that the caller keeps alive elsewhere (no copies).
std::vector<TokenSequence> tokenize_views(std::span<const std::string_view> texts);

Result<std::string> decode_tokens(std::span<const TokenId> ids);

}  // namespace vornik::pre_processor
