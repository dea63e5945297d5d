// Counting a document's n-grams (sizes 2, 3, 4), side by side with two
// straightforward alternatives in the same run:
//   std_map:  std::unordered_map over the 128-bit key, no pre-sizing;
//   absl_pair: absl::flat_hash_map over a (low, high) pair with absl::Hash, no
//              pre-sizing.
// Documents are Zipf-distributed token IDs over the o200k_base vocabulary size
// (word-like repetition), 50 to 3000 tokens each. Rounds alternate between the
// three; the medians and the ratios to count_ngrams are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "ngrams.h"

using namespace vornik::pre_processor;

namespace {

// Token IDs are Zipf ranks, so ID 0 is the most frequent. The fixed seed gives every run the same
// documents.
std::vector<TokenSequence> make_documents(std::size_t total_tokens) {
  std::mt19937_64 rng(42);
  // Zipf(1.1) by inverse transform over a precomputed cumulative table.
  std::vector<double> cumulative(kVocabularySize);
  double sum = 0;
  // cumulative[r] sums 1/k^1.1 for k = 1..r+1, so cumulative[0] = 1 and cumulative[1] ≈ 1.467.
  for (std::size_t r = 0; r < cumulative.size(); ++r) cumulative[r] = sum += 1.0 / std::pow(r + 1.0, 1.1);
  // Draws fall in [0, sum) and the last entry equals sum, so lower_bound never returns end. A draw
  // of 1.2 lands on index 1.
  std::uniform_real_distribution<double> unit(0.0, sum);
  std::uniform_int_distribution<std::size_t> length(50, 3000);
  std::vector<TokenSequence> docs;
  std::size_t produced = 0;
  // Whole documents are added until the target is reached, so the total can exceed total_tokens by
  // up to 2999 tokens.
  while (produced < total_tokens) {
    TokenSequence doc(length(rng));
    for (auto& t : doc)
      t = static_cast<TokenId>(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) - cumulative.begin());
    produced += doc.size();
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Hashes the two 64-bit halves of the key and combines them as low·31 + high.
struct U128Hash {
  std::size_t operator()(NgramKey k) const {
    return std::hash<std::uint64_t>()(ngram_key_low(k)) * 31 + std::hash<std::uint64_t>()(ngram_key_high(k));
  }
};

// Counts every window of each size and returns the number of distinct keys, not the counts. The
// map starts empty with no reservation, so its growth is part of the timed cost.
template <class Map, class MakeKey>
std::uint64_t count_with(const TokenSequence& tokens, std::span<const std::size_t> sizes, MakeKey make_key) {
  Map counts;
  for (std::size_t n : sizes)
    for (std::size_t s = 0; s + n <= tokens.size(); ++s) ++counts[make_key(std::span(tokens).subspan(s, n))];
  return counts.size();
}

// Adding f's result to checksum keeps the work from being discarded and lets the totals be
// compared later.
template <class F>
double seconds(F&& f, std::uint64_t& checksum) {
  const auto start = std::chrono::steady_clock::now();
  checksum += f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes v by value so callers keep their order. With 7 rounds this is index 3, the fourth time.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto docs = make_documents(4'000'000);
  const std::size_t range[] = {2, 3, 4};
  std::vector<double> ours, std_map, absl_pair;
  // Distinct-key totals summed over all rounds. Equal totals show the three methods saw the same
  // keys.
  std::uint64_t a = 0, b = 0, c = 0;
  // The methods alternate within each round, so changes in machine state affect all three alike.
  for (int round = 0; round < 7; ++round) {
    ours.push_back(seconds([&] {
      std::uint64_t keys = 0;
      for (const auto& d : docs) keys += count_ngrams(d, range).size();
      return keys;
    }, a));
    std_map.push_back(seconds([&] {
      std::uint64_t keys = 0;
      for (const auto& d : docs)
        keys += count_with<std::unordered_map<NgramKey, std::uint64_t, U128Hash>>(d, range, pack_ngram_key);
      return keys;
    }, b));
    absl_pair.push_back(seconds([&] {
      std::uint64_t keys = 0;
      for (const auto& d : docs)
        keys += count_with<absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>>(
            d, range, [](std::span<const TokenId> w) {
              // Splitting the packed key keeps the same key identity as the 128-bit maps.
              const NgramKey k = pack_ngram_key(w);
              return std::pair{ngram_key_low(k), ngram_key_high(k)};
            });
      return keys;
    }, c));
  }
  // A mismatch stops the run before any timing is printed.
  if (a != b || b != c) {
    std::printf("distinct key counts differ: %llu %llu %llu\n", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return 1;
  }
  std::printf("%zu documents, 4M tokens, sizes [2, 3, 4]; median of 7 rounds\n", docs.size());
  std::printf("count_ngrams:                 %.3f s\n", median(ours));
  std::printf("std::unordered_map<u128>:     %.3f s  (%.2fx of count_ngrams)\n", median(std_map),
              median(std_map) / median(ours));
  std::printf("absl::flat_hash_map<pair>:    %.3f s  (%.2fx of count_ngrams)\n", median(absl_pair),
              median(absl_pair) / median(ours));
  return 0;
}
