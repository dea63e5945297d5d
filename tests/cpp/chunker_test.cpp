#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chunker.h"

namespace vornik::pre_processor {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Bounds = std::vector<WindowBounds>;

// Windows of `count` tokens starting every `stride`, from 0.
Bounds regular(std::uint64_t count, std::uint64_t size, std::uint64_t stride) {
  Bounds out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back({i * stride, i * stride + size});
  return out;
}

Bounds concat(Bounds a, const Bounds& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string show(const Bounds& bounds) {
  std::ostringstream s;
  for (const WindowBounds& b : bounds) s << '[' << b.start << ',' << b.end << ") ";
  return s.str();
}

struct Case {
  const char* name;
  TokenChunker chunker;
  std::uint64_t length;
  Bounds expected;
};

const TokenChunker kDefaults{};

std::vector<Case> cases() {
  return {
      // Defaults C = 150, O = 15, M = 30.
      {"empty", kDefaults, 0, {{0, 0}}},
      {"exactly chunk_size", kDefaults, 150, {{0, 150}}},
      {"slightly longer folds into one", kDefaults, 151, {{0, 151}}},
      {"rest below min folds into one", kDefaults, 164, {{0, 164}}},
      {"two windows", kDefaults, 165, {{0, 97}, {68, 165}}},
      {"windows longer than chunk_size", kDefaults, 285, {{0, 157}, {128, 285}}},
      {"tail equal to overlap kept", kDefaults, 286, {{0, 158}, {128, 286}, {256, 286}}},
      {"four windows with a tail", kDefaults, 300, {{0, 120}, {90, 210}, {180, 300}, {270, 300}}},
      {"tail below min dropped", kDefaults, 1000, regular(8, 146, 122)},
      {"long sequence", kDefaults, 10000, regular(74, 145, 135)},
      // chunk_size == overlap: fine up to chunk_size tokens.
      {"equal settings, short", {100, 100, 30}, 100, {{0, 100}}},
      {"equal settings, empty", {100, 100, 30}, 0, {{0, 0}}},
      // Overlap above chunk_size: the step wraps to a huge value.
      {"overlap above size", {150, 151, 30}, 200, {{0, 200}}},
      // min_chunk_size above chunk_size: no candidate, later windows dropped.
      {"min above size", {150, 15, 180}, 1000, {{0, 150}}},
      // An inexact fit leaves the last token out.
      {"inexact fit", {10, 0, 5}, 81, regular(8, 10, 10)},
      // min_chunk_size 0 keeps every tail.
      {"zero min keeps tails", {4, 1, 0}, 10, {{0, 4}, {3, 7}, {6, 10}, {9, 10}}},
      {"size one", {1, 0, 1}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {"size zero, huge overlap", {0, 1, 1}, 5, {{0, 5}}},
      // An overlap of 2^64 - 1 makes the step chunk_size + 1 and lifts the
      // overlap limit (2 * overlap wraps to 2^64 - 2).
      {"overlap near 2^64", {5, kMax, 1}, 20,
       concat(regular(4, 17, 1),
              [] {
                Bounds tails;
                for (std::uint64_t s = 4; s < 20; ++s) tails.push_back({s, 20});
                return tails;
              }())},
      // 2 * overlap wraps to 0: only overlap-free sizes are candidates.
      {"overlap 2^63", {10, std::uint64_t{1} << 63, 0}, 100, {{0, 50}, {50, 100}}},
      {"size near 2^64", {kMax, 0, 30}, 1000, {{0, 1000}}},
      {"min near 2^64", {150, 15, kMax}, 1000, {{0, 150}}},
  };
}

TEST(TokenChunker, WorkedExamplesAndEdgeCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto bounds = c.chunker.window_bounds(c.length);
    ASSERT_TRUE(bounds.has_value()) << bounds.error().message;
    EXPECT_EQ(*bounds, c.expected) << show(*bounds);

    // chunk() cuts the same stretches out of real tokens.
    std::vector<TokenId> tokens(c.length);
    std::iota(tokens.begin(), tokens.end(), TokenId{1000});
    auto windows = c.chunker.chunk(tokens);
    ASSERT_TRUE(windows.has_value());
    ASSERT_EQ(windows->size(), c.expected.size());
    for (std::size_t i = 0; i < windows->size(); ++i) {
      const WindowBounds& b = c.expected[i];
      EXPECT_EQ((*windows)[i], TokenSequence(tokens.begin() + b.start, tokens.begin() + b.end)) << "window " << i;
    }
  }
}

TEST(TokenChunker, LengthsNear2To64DoNotWrap) {
  // Lengths that no real sequence reaches, to show the arithmetic never wraps
  // where it must not: 2^64 - 1 tokens cut into two halves and a 1-token tail.
  const std::uint64_t half = (std::uint64_t{1} << 63) - 1;
  auto bounds = TokenChunker{std::uint64_t{1} << 63, 0, 0}.window_bounds(kMax);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(*bounds, (Bounds{{0, half}, {half, 2 * half}, {2 * half, kMax}})) << show(*bounds);

  // chunk_size 0 with a step that wraps to 1 plans 2^64 - 1 one-token
  // windows: far more than memory holds, which is an error, not a crash.
  auto too_many = TokenChunker{0, kMax, 1}.window_bounds(kMax);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, ErrorKind::OutOfMemory);
}

TEST(TokenChunker, EqualSizeAndOverlapFailsForLongerSequences) {
  const struct {
    TokenChunker chunker;
    std::uint64_t length;
  } failing[] = {{{100, 100, 30}, 101}, {{0, 0, 0}, 1}, {{7, 7, 0}, 1000}};
  for (const auto& f : failing) {
    auto bounds = f.chunker.window_bounds(f.length);
    ASSERT_FALSE(bounds.has_value());
    EXPECT_EQ(bounds.error().kind, ErrorKind::InvalidArgument);
    EXPECT_NE(bounds.error().message.find("overlap"), std::string::npos) << bounds.error().message;
    std::vector<TokenId> tokens(f.length, 5);
    auto windows = f.chunker.chunk(tokens);
    ASSERT_FALSE(windows.has_value());
    EXPECT_EQ(windows.error().kind, ErrorKind::InvalidArgument);
  }
}

// Properties that hold for every setting and length, checked over a random
// grid that leans towards the small values where the branches change.
TEST(TokenChunker, InvariantsOverRandomSettings) {
  std::mt19937_64 rng(42);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 20000; ++iter) {
    TokenChunker c{pick(0, 60), pick(0, 70), pick(0, 70)};
    if (iter % 7 == 0) c.overlap = kMax - pick(0, 40);
    const std::uint64_t length = pick(0, 400);
    auto bounds = c.window_bounds(length);
    if (c.chunk_size == c.overlap && length > c.chunk_size) {
      EXPECT_FALSE(bounds.has_value());
      continue;
    }
    ASSERT_TRUE(bounds.has_value());
    const Bounds& b = *bounds;
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.front().start, 0u);
    for (std::size_t i = 0; i < b.size(); ++i) {
      EXPECT_LE(b[i].start, b[i].end);
      EXPECT_LE(b[i].end, length);
      if (i > 0) {
        EXPECT_LT(b[i - 1].start, b[i].start);
        EXPECT_GE(b[i].end - b[i].start, c.min_chunk_size);
      }
    }
    if (length <= c.chunk_size) {
      EXPECT_EQ(b, (Bounds{{0, length}}));
    }
    // The first window is never longer than the search allows, unless the
    // plan folds everything into one window.
    if (b.size() > 1) {
      EXPECT_LE(b.front().end, c.chunk_size + TokenChunker::kMaxGrowth);
    }
  }
}

TEST(ChunkBatchPar, MatchesChunkInInputOrder) {
  std::mt19937 rng(3);
  std::vector<TokenSequence> sequences;
  for (int i = 0; i < 3000; ++i) {
    TokenSequence s(std::uniform_int_distribution<int>(0, 2000)(rng));
    for (TokenId& t : s) t = rng() % kVocabularySize;
    sequences.push_back(std::move(s));
  }
  const TokenChunker chunker{};
  auto batch = chunk_batch_par(chunker, sequences);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    auto one = chunker.chunk(sequences[i]);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ((*batch)[i], *one) << "sequence " << i;
  }
}

TEST(WindowBoundsPar, MatchesWindowBoundsInInputOrder) {
  std::mt19937_64 rng(8);
  std::vector<std::uint64_t> lengths(5000);
  for (std::uint64_t& n : lengths) n = rng() % 20000;
  lengths[17] = 0;
  const TokenChunker chunker{300, 45, 60};
  auto all = window_bounds_par(chunker, lengths);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_EQ((*all)[i], *chunker.window_bounds(lengths[i])) << "length " << lengths[i];
  }

  EXPECT_TRUE(window_bounds_par(chunker, {})->empty());
  const std::vector<std::uint64_t> one_too_long{5, 6, 8, 7};
  auto failed = window_bounds_par(TokenChunker{6, 6, 1}, one_too_long);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("8 tokens"), std::string::npos) << failed.error().message;
}

TEST(ChunkBatchPar, EmptyAndSingle) {
  auto empty = chunk_batch_par(TokenChunker{}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::vector<TokenSequence> one{TokenSequence(300, 9)};
  auto single = chunk_batch_par(TokenChunker{}, one);
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0], *TokenChunker{}.chunk(one[0]));
}

TEST(ChunkBatchPar, OneFailingSequenceFailsTheCall) {
  const TokenChunker chunker{10, 10, 2};
  std::vector<TokenSequence> sequences(500, TokenSequence(10, 1));
  EXPECT_TRUE(chunk_batch_par(chunker, sequences).has_value());
  sequences[317] = TokenSequence(11, 1);
  auto failed = chunk_batch_par(chunker, sequences);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::InvalidArgument);
  EXPECT_NE(failed.error().message.find("11 tokens"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace vornik::pre_processor
