#include "ngrams.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "support/log.h"

namespace vornik::pre_processor {
namespace {

constexpr std::string_view kTarget = "vornik_preprocessing::pre_processor::ngrams";
constexpr std::string_view kFile = "src/pre_processor/ngrams.cpp";
constexpr log::Site kCountSite{log::Level::Trace, kTarget, kFile, 113};
constexpr log::Site kUniqueSite{log::Level::Trace, kTarget, kFile, 173};

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// One seed per container: each thread walks its own stream, started once from a
// shared counter, so creating containers on many threads touches no shared line.
std::uint64_t next_seed() {
  static std::atomic<std::uint64_t> threads{0};
  thread_local std::uint64_t state =
      splitmix64(process_seed() ^ splitmix64(threads.fetch_add(1, std::memory_order_relaxed)));
  state += 0x9E3779B97F4A7C15ull;
  return splitmix64(state);
}

// Upper limit on the distinct keys of a document: windows of sizes 1, 2 and 3
// count once per distinct size, and all sizes of 4 or more share the keys of the
// 4-grams at their start positions. This keeps a stored size list with many
// repeats from turning into a huge reservation.
std::uint64_t distinct_key_limit(std::size_t len, std::span<const std::size_t> sizes) {
  bool seen[4] = {false, false, false, false};
  std::size_t smallest_long = 0;
  for (std::size_t n : sizes) {
    if (n == 0 || n > len) continue;
    if (n < DEFAULT_MAX_NGRAM) {
      seen[n] = true;
    } else if (smallest_long == 0 || n < smallest_long) {
      smallest_long = n;
    }
  }
  std::uint64_t limit = 0;
  for (std::size_t n = 1; n < DEFAULT_MAX_NGRAM; ++n)
    if (seen[n]) limit += len - n + 1;
  if (smallest_long != 0) limit += len - smallest_long + 1;
  return limit;
}

std::uint64_t saturating_u64(float value) {
  if (!(value >= 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Key of the window starting at `w` with `packed` (1 to 4) tokens: the same
// number as pack_ngram_key, built from whole 64-bit words where the byte order
// lets two adjacent 32-bit tokens be read as one low-first word.
inline NgramKey window_key(const TokenId* w, std::size_t packed) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t low = 0, high = 0;
    switch (packed) {
      case 1:
        return w[0];
      case 2:
        std::memcpy(&low, w, 8);
        return low;
      case 3:
        std::memcpy(&low, w, 8);
        return make_ngram_key(low, w[2]);
      default:
        std::memcpy(&low, w, 8);
        std::memcpy(&high, w + 2, 8);
        return make_ngram_key(low, high);
    }
  } else {
    return pack_ngram_key(std::span<const TokenId>(w, packed));
  }
}

template <class Visit>
void for_each_window(std::span<const TokenId> tokens, std::span<const std::size_t> sizes, Visit&& visit) {
  const std::size_t len = tokens.size();
  const TokenId* data = tokens.data();
  for (std::size_t n : sizes) {
    if (n == 0 || n > len) continue;
    const std::size_t packed = n < DEFAULT_MAX_NGRAM ? n : DEFAULT_MAX_NGRAM;
    for (std::size_t s = 0; s + n <= len; ++s) visit(window_key(data + s, packed));
  }
}

}  // namespace

NgramKeyHash::NgramKeyHash() : seed_(next_seed()) {}

std::vector<TokenId> unpack_ngram_key(NgramKey key) {
  std::vector<TokenId> tokens;
  for (std::size_t i = 0; i < DEFAULT_MAX_NGRAM; ++i) {
    const auto word = static_cast<TokenId>(key >> (32 * i));
    if (word == 0) break;
    tokens.push_back(word);
  }
  return tokens;
}

std::uint64_t ngram_window_count(std::size_t len, std::span<const std::size_t> sizes) {
  // Saturating: a stored size list can be as long as its file allows.
  std::uint64_t windows = 0;
  for (std::size_t n : sizes) {
    if (n < 1 || n > len) continue;
    const std::uint64_t add = len - n + 1;
    windows = windows > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                        : windows + add;
  }
  return windows;
}

std::uint64_t count_ngrams_capacity(std::size_t len, std::span<const std::size_t> sizes) {
  const float factor = len < 100 ? 0.6f : (len < 1000 ? 0.4f : 0.25f);
  const float product = static_cast<float>(ngram_window_count(len, sizes)) * factor;
  const std::uint64_t capacity = std::max<std::uint64_t>(saturating_u64(product), 16);
  return std::min(capacity, std::max<std::uint64_t>(distinct_key_limit(len, sizes), 16));
}

std::uint64_t unique_ngrams_capacity(std::size_t len, std::span<const std::size_t> sizes) {
  const std::uint64_t capacity = std::max<std::uint64_t>(ngram_window_count(len, sizes) / 2, 16);
  return std::min(capacity, std::max<std::uint64_t>(distinct_key_limit(len, sizes), 16));
}

NgramCounts count_ngrams(std::span<const TokenId> tokens, std::span<const std::size_t> sizes) {
  log::Span span(kCountSite, "count_ngrams", log::field("num_tokens", tokens.size()),
                 log::field("ngram_sizes", sizes.size()));
  NgramCounts counts;
  // Covers the empty document, the empty size list and a document shorter than
  // every size (and size lists of zeros): no window, so no storage either.
  if (ngram_window_count(tokens.size(), sizes) == 0) return counts;
  counts.reserve(count_ngrams_capacity(tokens.size(), sizes));
  for_each_window(tokens, sizes, [&](NgramKey key) { ++counts[key]; });
  return counts;
}

NgramSet unique_ngrams(std::span<const TokenId> tokens, std::span<const std::size_t> sizes) {
  log::Span span(kUniqueSite, "unique_ngrams", log::field("num_tokens", tokens.size()),
                 log::field("ngram_sizes", sizes.size()));
  NgramSet set;
  set.reserve(unique_ngrams_capacity(tokens.size(), sizes));
  for_each_window(tokens, sizes, [&](NgramKey key) { set.insert(key); });
  return set;
}

std::vector<NgramCounts> count_ngrams_batch(std::span<const TokenSequence> chunk,
                                            std::span<const std::size_t> sizes) {
  std::vector<NgramCounts> result;
  result.reserve(chunk.size());
  for (const TokenSequence& tokens : chunk) result.push_back(count_ngrams(tokens, sizes));
  return result;
}

}  // namespace vornik::pre_processor
