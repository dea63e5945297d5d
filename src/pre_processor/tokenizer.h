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
#include <functional>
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

// The IDs of several texts in one array: text i's end at ends[i] and start
// where text i - 1's end (text 0's at 0).
struct TokenRuns {
  std::vector<TokenId> ids;
  std::vector<std::size_t> ends;

  std::span<const TokenId> text(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {ids.data() + begin, ends[i] - begin};
  }
};

// Whether tokenize() encodes these texts on the worker pool; otherwise it
// encodes them on the calling thread.
bool tokenizes_on_pool(std::span<const std::string_view> texts);

// tokenize_views() for texts that it encodes on the calling thread (see
// tokenizes_on_pool), into `out` (emptied first) instead of a vector per text,
// with the same logs. A caller that keeps `out` for its next call reuses its
// memory: a large result then costs no fresh pages and no copies of a growing
// array.
void tokenize_views_here(std::span<const std::string_view> texts, TokenRuns& out);

// tokenize() for callers that use the sequences run by run and need not hold
// them all: consume(first, run) receives the sequences of texts first,
// first + 1, ... as soon as they are encoded. On the pool path every run of
// work_chunk_size texts goes to consume on the thread that encoded it, while
// other runs are still being encoded, so consume must be safe to call from
// several threads at once; on the calling-thread path consume is called once,
// with every sequence. Path choice, logs and progress bar are tokenize()'s.
using RunConsumer = std::function<void(std::size_t first, std::vector<TokenSequence>& run)>;
void tokenize_each_run(std::span<const std::string> texts, const RunConsumer& consume);

Result<std::string> decode_tokens(std::span<const TokenId> ids);

}  // namespace vornik::pre_processor
