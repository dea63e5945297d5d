// Encoding one text with the o200k_base tokenizer: pre-split, then byte-pair
// merging of every piece, token IDs appended in text order.
//
// Any byte string is accepted (ill-formed UTF-8 is encoded byte by byte); the
// same text always gives the same IDs. Linear-ish in the text length (the merge
// of a long piece is O(n log n)). Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/piece_cache.h"
#include "bpe/vocabulary.h"

namespace vornik::pre_processor::o200k {

void encode(const Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out);

// encode with the given shared piece cache (nullptr: none) in place of the
// process's; for tests and benchmarks.
void encode(const Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out, PieceCache* cache);

}  // namespace vornik::pre_processor::o200k
