/*
 * Turns texts into o200k token IDs and IDs back into text. use_pool picks the path. Small batches
 * are encoded in order on the calling thread. Larger ones are cut into runs of work_chunk_size
 * texts; each run is encoded by one pool thread and handed on with its first index, so results
 * land at their text's index whatever thread ran them. tokenize_views_here packs every sequence
 * into one flat buffer with end offsets. decode_tokens checks the IDs, joins their bytes and
 * repairs ill-formed UTF-8.
 */
#include "tokenizer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bpe/encoder.h"
#include "bpe/vocabulary.h"
#include "support/log.h"
#include "support/progress_bar.h"
#include "support/utf8.h"
#include "support/worker_pool.h"

namespace vornik::pre_processor {
namespace {

constexpr std::string_view kTarget = "vornik_preprocessing::pre_processor::tokenizer";
constexpr std::string_view kFile = "src/pre_processor/tokenizer.cpp";
constexpr log::Site kTokenizeSite{log::Level::Debug, kTarget, kFile, 119};
constexpr log::Site kSequentialSpanSite{log::Level::Debug, kTarget, kFile, 76};
constexpr log::Site kSequentialEventSite{log::Level::Debug, kTarget, kFile, 78};
constexpr log::Site kParallelSpanSite{log::Level::Debug, kTarget, kFile, 42};
constexpr log::Site kParallelEventSite{log::Level::Debug, kTarget, kFile, 44};
constexpr log::Site kDecodeWarnSite{log::Level::Warn, kTarget, kFile, 146};

// Fewer texts always stay in the calling thread; from kPoolTexts on the pool is
// used whatever their size; in between, kPoolBytes of text selects it.
constexpr std::uint64_t kMinPoolTexts = 8;
constexpr std::uint64_t kPoolTexts = 1'000;
constexpr std::uint64_t kPoolBytes = 1'000'000;

// Built on first use: the vocabulary is used in place from the embedded blob.
const o200k::Vocabulary& tokenizer() { return o200k::Vocabulary::embedded(); }

// Encodes into a fresh sequence so each text's IDs stay apart; tokenize_views_here instead appends
// to one shared buffer.
TokenSequence encode_one(const o200k::Vocabulary& vocab, std::string_view text) {
  TokenSequence ids;
  o200k::encode(vocab, text, ids);
  return ids;
}

// The calling-thread path: encode(vocab, text) for each text in order, inside
// the path's log span.
template <class Encode>
void each_sequential(std::span<const std::string_view> texts, Encode encode) {
  const std::uint64_t n = texts.size();
  log::Span span(kSequentialSpanSite, "tokenize_texts", log::field("num_texts", n));
  log::event(kSequentialEventSite, "Using sequential tokenization", log::field("num_texts", n));
  const o200k::Vocabulary& vocab = tokenizer();
  for (const std::string_view text : texts) encode(vocab, text);
}

std::vector<TokenSequence> tokenize_sequential(std::span<const std::string_view> texts) {
  std::vector<TokenSequence> out;
  out.reserve(texts.size());
  // Appended in input order, so out[i] belongs to texts[i].
  each_sequential(texts, [&](const o200k::Vocabulary& vocab, std::string_view text) {
    out.push_back(encode_one(vocab, text));
  });
  return out;
}

// The pool path: runs of work_chunk_size texts, each encoded in order by one
// thread and handed to consume(first, run) by that thread.
void tokenize_parallel(std::span<const std::string_view> texts, const RunConsumer& consume) {
  const std::uint64_t n = texts.size();
  log::Span span(kParallelSpanSite, "tokenize_texts_par", log::field("num_texts", n));
  log::event(kParallelEventSite, "Using parallel tokenization", log::field("num_texts", n));
  const o200k::Vocabulary& vocab = tokenizer();
  const std::size_t chunk = work_chunk_size(texts.size());
  // Ceiling division: with 1,000 texts and a chunk of 64, runs is 16, and the last run covers
  // texts 960 to 999, 40 of them.
  const std::size_t runs = (texts.size() + chunk - 1) / chunk;

  ProgressBar bar(n);
  bar.set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len} ({eta})", "#>-");
  bar.set_message("Tokenizing texts in parallel");
  // consume is called from whichever pool thread built the run, so it may run on several threads
  // at once and in any run order.
  pool::parallel_for(runs, [&](std::size_t run) {
    const std::size_t begin = run * chunk;
    const std::size_t end = std::min(texts.size(), begin + chunk);
    std::vector<TokenSequence> ids;
    ids.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      ids.push_back(encode_one(vocab, texts[i]));
      bar.inc(1);
    }
    consume(begin, ids);
  });
  bar.finish_with_message("Parallel tokenization complete");
}

std::vector<TokenSequence> tokenize_parallel(std::span<const std::string_view> texts) {
  std::vector<TokenSequence> out(texts.size());
  tokenize_parallel(texts, [&](std::size_t first, std::vector<TokenSequence>& run) {
    // Runs cover disjoint index ranges, so each call writes only its own slots of out and needs no
    // lock; the moved-from sequences are left behind in run.
    std::move(run.begin(), run.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  });
  return out;
}

// Whether tokenize takes the pool path for these texts.
bool use_pool(std::span<const std::string_view> texts) {
  const std::uint64_t n = texts.size();
  // Seven texts stay on the calling thread whatever their size. 500 texts go to the pool only if
  // they hold at least 1,000,000 bytes in all, for example 500 texts of 2,000 bytes. From 1,000
  // texts on the pool is used without summing sizes.
  if (n < kMinPoolTexts) return false;
  if (n >= kPoolTexts) return true;
  std::uint64_t bytes = 0;
  for (const std::string_view t : texts) bytes += t.size();
  return bytes >= kPoolBytes;
}

std::string render_ids(std::span<const TokenId> ids) {
  std::string out = "[";
  // Reserves about eight characters per ID for digits and separator; longer numbers just grow the
  // string, giving for example "[1, 2, 3]".
  out.reserve(ids.size() * 8 + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::vector<TokenSequence> tokenize(std::span<const std::string> texts) {
  // The views point into the caller's strings, which stay alive for the whole call.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return tokenize_views(views);
}

namespace {

// The span record that opens every tokenize call (a span logs when it opens).
void log_tokenize(std::size_t texts, bool use_parallel) {
  log::Span(kTokenizeSite, "tokenize", log::field("num_texts", std::uint64_t{texts}),
            log::field("use_parallel", use_parallel));
}

}  // namespace

std::vector<TokenSequence> tokenize_views(std::span<const std::string_view> texts) {
  const bool use_parallel = use_pool(texts);
  // The choice is logged before either path runs; each path then opens its own span.
  log_tokenize(texts.size(), use_parallel);
  return use_parallel ? tokenize_parallel(texts) : tokenize_sequential(texts);
}

bool tokenizes_on_pool(std::span<const std::string_view> texts) { return use_pool(texts); }

void tokenize_views_here(std::span<const std::string_view> texts, TokenRuns& out) {
  // Always the calling thread, whatever use_pool would decide, and logged as not parallel.
  log_tokenize(texts.size(), false);
  // Both buffers are cleared first, so a reused TokenRuns keeps nothing from earlier calls.
  // ends[i] is the end offset of text i's IDs: texts giving 3 and 2 IDs leave ends {3, 5}.
  out.ids.clear();
  out.ends.clear();
  out.ends.reserve(texts.size());
  each_sequential(texts, [&](const o200k::Vocabulary& vocab, std::string_view text) {
    o200k::encode(vocab, text, out.ids);
    out.ends.push_back(out.ids.size());
  });
}

void tokenize_each_run(std::span<const std::string> texts, const RunConsumer& consume) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const bool use_parallel = use_pool(views);
  log_tokenize(views.size(), use_parallel);
  if (use_parallel) {
    tokenize_parallel(views, consume);
  } else {
    // The sequential path hands everything over as one run starting at index 0, so consume is
    // called exactly once, on the calling thread, even for no texts.
    std::vector<TokenSequence> all = tokenize_sequential(views);
    consume(0, all);
  }
}

Result<std::string> decode_tokens(std::span<const TokenId> ids) {
  // An empty list gives an empty string without touching the vocabulary.
  if (ids.empty()) return std::string();
  // Every ID is checked before any bytes are copied, so one out-of-range ID fails the whole call
  // with InvalidArgument.
  for (const TokenId id : ids) {
    if (id >= kVocabularySize)
      return make_error(ErrorKind::InvalidArgument,
                        "Invalid token ID " + std::to_string(id) + ": the o200k_base vocabulary has IDs 0 to " +
                            std::to_string(kVocabularySize - 1));
  }
  const o200k::Vocabulary& vocab = tokenizer();
  std::size_t size = 0;
  for (const TokenId id : ids) size += vocab.token_length(id);
  std::string bytes;
  // The buffer is 16 bytes longer than the tokens' total while copy_tokens writes, then is cut
  // back to exactly their bytes.
  bytes.resize(size + 16);
  vocab.copy_tokens(ids.data(), ids.size(), bytes.data());
  bytes.resize(size);
  // Token boundaries need not fall on character boundaries, so the joined bytes can be ill-formed;
  // well-formed output is returned unchanged.
  if (utf8::is_valid_utf8(bytes)) return bytes;
  // The ID list is rendered only when the warning would be emitted, so long lists cost nothing
  // with the level off.
  if (log::enabled(kDecodeWarnSite)) {
    const std::string rendered = render_ids(ids);
    log::event(kDecodeWarnSite, "Failed to decode token IDs, using replacement character",
               log::field("tokens", log::raw(rendered)));
  }
  return utf8::replace_invalid_utf8(bytes);
}

}  // namespace vornik::pre_processor
