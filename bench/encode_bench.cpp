// The o200k_base encoder alone, without Python: pre-split only, then whole
// encodes (first pass, then repeated passes), per text on one thread and as one
// tokenize() call on the pool, over a file of length-prefixed texts (a
// little-endian uint32 byte count before each UTF-8 text; bench/bench_tokenizer.py
// --dump writes the benchmark's corpus in this form). Prints MB/s, how the
// pieces were answered, and the time to merge one distinct piece that is no
// token. Build with -DVORNIK_BUILD_BENCH=ON.
//
//   encode_bench FILE [passes [pre-split rounds]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/byte_pair.h"
#include "bpe/encoder.h"
#include "bpe/pre_split.h"
#include "bpe/vocabulary.h"
#include "tokenizer.h"

using namespace vornik::pre_processor;

namespace {

std::vector<std::string> read_texts(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (at + 4 <= all.size()) {
    std::uint32_t n;
    std::memcpy(&n, all.data() + at, 4);
    at += 4;
    if (n > all.size() - at) break;
    texts.emplace_back(all.data() + at, n);
    at += n;
  }
  return texts;
}

template <class F>
double seconds(F&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encode_bench FILE [passes]\n");
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> texts = read_texts(argv[1]);
  double mb = 0;
  for (const auto& t : texts) mb += t.size() / 1e6;
  std::printf("%zu texts, %.1f MB\n", texts.size(), mb);
  const auto& vocab = o200k::Vocabulary::embedded();

  std::size_t pieces = 0;
  double split = 1e9;  // the best of five
  const int split_rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  for (int round = 0; round < split_rounds; ++round) {
    pieces = 0;
    split = std::min(split, seconds([&] {
      for (const auto& t : texts) o200k::for_each_piece(t, [&](std::string_view) { ++pieces; });
    }));
  }
  if (split_rounds > 0)
    std::printf("pre-split     %8.1f MB/s  (%zu pieces, %.2f bytes each)\n", mb / split, pieces, mb * 1e6 / pieces);

  std::size_t tokens = 0;
  double best_again = 0;
  o200k::PieceCounts seen{};
  for (int pass = 0; pass <= passes; ++pass) {
    std::vector<std::uint32_t> ids;
    tokens = 0;
    const double s = seconds([&] {
      for (const auto& t : texts) {
        ids.clear();
        o200k::encode(vocab, t, ids);
        tokens += ids.size();
      }
    });
    const o200k::PieceCounts now = o200k::piece_counts();
    const double total = static_cast<double>(now.recent_hits + now.whole_tokens + now.shared_hits + now.merges -
                                             seen.recent_hits - seen.whole_tokens - seen.shared_hits - seen.merges);
    std::printf("per text %-6s%8.1f MB/s  (%zu tokens; pieces of 3+ bytes: %.1f%% recent, %.1f%% whole token, "
                "%.1f%% shared cache, %.1f%% merged)\n",
                pass == 0 ? "first" : "again", mb / s, tokens, 100 * (now.recent_hits - seen.recent_hits) / total,
                100 * (now.whole_tokens - seen.whole_tokens) / total, 100 * (now.shared_hits - seen.shared_hits) / total,
                100 * (now.merges - seen.merges) / total);
    seen = now;
    if (pass > 0) best_again = std::max(best_again, mb / s);
  }
  if (passes > 0) std::printf("per text best  %8.1f MB/s\n", best_again);
  {
    // The merge alone, on every distinct piece of 3+ bytes that is no token.
    std::vector<std::string_view> merged;
    {
      std::vector<std::string_view> all;
      for (const auto& t : texts)
        o200k::for_each_piece(t, [&](std::string_view p) {
          if (p.size() >= 3 && vocab.rank(reinterpret_cast<const unsigned char*>(p.data()), p.size()) == o200k::kNoRank)
            all.push_back(p);
        });
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      merged = std::move(all);
    }
    std::vector<std::uint32_t> ids;
    const double s = seconds([&] {
      for (const auto p : merged) {
        ids.clear();
        o200k::merge_small(vocab, p.size() <= o200k::kSmallPieceLimit ? p : p.substr(0, o200k::kSmallPieceLimit), ids);
      }
    });
    std::printf("merge         %8.3f us per piece (%zu distinct pieces that are no token)\n", s * 1e6 / merged.size(),
                merged.size());
  }


  for (int pass = 0; pass <= passes; ++pass) {
    const double s = seconds([&] { tokenize(texts); });
    std::printf("tokenize()    %8.1f MB/s\n", mb / s);
  }
  return 0;
}
