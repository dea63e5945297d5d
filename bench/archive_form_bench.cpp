// Writing and reading a large fitted vectorizer in the archive and legacy
// forms, side by side with the least work each could possibly do, in one run:
//   write:  to_archive_bytes   vs  allocating and copying as many bytes (memcpy),
//           once into a buffer on huge pages as the archive's own, once into
//           plain malloc memory as a Python bytes object would be;
//   read:   from_archive_bytes vs  copying the bytes once, plus building the
//           vocabulary map from a prepared list of (key, column) pairs with one
//           reservation (the rebuild's floor);
//   legacy: from_legacy_bytes of the same vectorizer, beside the archive read.
// The vocabulary is N distinct 2- to 4-token keys over the o200k_base ID range
// (default 3,500,000, or the first argument), columns in ascending key order,
// as fitting numbers them; one weight per column. Rounds alternate; medians and
// ratios are printed. The writer of vocabularies this large runs on the worker
// pool (VORNIK_NUM_THREADS sets its size); everything else on one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "vectorizer/archive_form.h"
#include "vectorizer/legacy_form.h"

using namespace vornik::pre_processor;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TfidfVectorizer make_vectorizer(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<NgramKey> keys;
  keys.reserve(n + n / 8);
  std::uniform_int_distribution<std::uint32_t> token(0, 199'997);
  while (keys.size() < n + n / 8) {
    const std::size_t len = 2 + rng() % 3;
    std::vector<TokenId> window(len);
    for (auto& t : window) t = token(rng);
    keys.push_back(pack_ngram_key(window));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.resize(std::min(keys.size(), n));
  TfidfVectorizer v{CountVectorizer{VectorizerParams{{2, 3, 4}, 1.0f, 1.0f, false}, Vocabulary()}, {}};
  v.count_vectorizer.vocab.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) v.count_vectorizer.vocab.emplace(keys[i], i);
  std::uniform_real_distribution<float> weight(1.0f, 12.0f);
  v.idf.resize(keys.size());
  for (float& w : v.idf) w = weight(rng);
  return v;
}

void put_varint(std::vector<std::uint8_t>& out, NgramKey value) {
  auto put = [&](std::uint8_t tag, std::size_t length) {
    out.push_back(tag);
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  if (value <= 250) out.push_back(static_cast<std::uint8_t>(value));
  else if (value <= 0xFFFF) put(251, 2);
  else if (value <= 0xFFFFFFFFu) put(252, 4);
  else if ((value >> 64) == 0) put(253, 8);
  else put(254, 16);
}

std::vector<std::uint8_t> legacy_bytes(const TfidfVectorizer& v) {
  std::vector<std::uint8_t> out;
  const VectorizerParams& p = v.count_vectorizer.params;
  put_varint(out, p.ngram_range.size());
  for (std::size_t s : p.ngram_range) put_varint(out, s);
  auto put_f32 = [&](float x) {
    std::uint8_t b[4];
    std::memcpy(b, &x, 4);
    out.insert(out.end(), b, b + 4);
  };
  put_f32(p.min_df);
  put_f32(p.max_df);
  out.push_back(p.sublinear_tf ? 1 : 0);
  put_varint(out, v.count_vectorizer.vocab.size());
  for (const auto& [key, column] : v.count_vectorizer.vocab) {
    put_varint(out, key);
    put_varint(out, column);
  }
  put_varint(out, v.idf.size());
  for (float x : v.idf) put_f32(x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3'500'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const TfidfVectorizer v = make_vectorizer(n);
  const std::size_t entries = v.count_vectorizer.vocab.size();
  std::vector<std::pair<NgramKey, std::size_t>> pairs(v.count_vectorizer.vocab.begin(), v.count_vectorizer.vocab.end());
  std::shuffle(pairs.begin(), pairs.end(), std::mt19937_64(7));
  const std::vector<std::uint8_t> legacy = legacy_bytes(v);

  std::vector<double> write_s, copy_s, plain_copy_s, read_s, floor_s, legacy_s;
  std::size_t archive_size = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto archive = to_archive_bytes(v);
    write_s.push_back(seconds_since(start));
    if (!archive) return 1;
    archive_size = archive->size();

    start = Clock::now();
    {
      ArchiveBytes copy(archive->size());
      std::memcpy(copy.data(), archive->data(), archive->size());
      copy_s.push_back(seconds_since(start));
    }

    start = Clock::now();
    {
      auto* copy = static_cast<std::uint8_t*>(std::malloc(archive->size()));
      if (copy == nullptr) return 1;
      std::memcpy(copy, archive->data(), archive->size());
      plain_copy_s.push_back(seconds_since(start));
      std::free(copy);
    }

    start = Clock::now();
    auto back = from_archive_bytes(archive->span());
    read_s.push_back(seconds_since(start));
    if (!back || back->count_vectorizer.vocab.size() != entries) return 1;

    start = Clock::now();
    {
      ArchiveBytes copy(archive->size());
      std::memcpy(copy.data(), archive->data(), archive->size());
      Vocabulary vocab;
      vocab.reserve(pairs.size());
      constexpr std::size_t kAhead = 16;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + kAhead < pairs.size()) vocab.prefetch(pairs[i + kAhead].first);
        vocab.insert_or_assign(pairs[i].first, pairs[i].second);
      }
      std::vector<float> idf(v.idf);
      floor_s.push_back(seconds_since(start));
      if (vocab.size() != entries || copy.data()[0] != archive->data()[0]) return 1;
    }

    start = Clock::now();
    auto old = from_legacy_bytes(legacy);
    legacy_s.push_back(seconds_since(start));
    if (!old || old->count_vectorizer.vocab.size() != entries) return 1;
  }
  std::printf("vocabulary %zu entries; archive %zu bytes (%.1f per entry), legacy %zu bytes; %d rounds, medians\n",
              entries, archive_size, static_cast<double>(archive_size) / entries, legacy.size(), rounds);
  const double w = median(write_s), c = median(copy_s), p = median(plain_copy_s), r = median(read_s),
               f = median(floor_s), l = median(legacy_s);
  std::printf("to_archive_bytes    %8.1f ms   copy of as many bytes %8.1f ms   ratio %.2f\n", 1e3 * w, 1e3 * c, w / c);
  std::printf("to_archive_bytes    %8.1f ms   same copy into malloc %8.1f ms   ratio %.2f\n", 1e3 * w, 1e3 * p, w / p);
  std::printf("from_archive_bytes  %8.1f ms   copy + map from pairs %8.1f ms   ratio %.2f\n", 1e3 * r, 1e3 * f, r / f);
  std::printf("from_legacy_bytes   %8.1f ms   from_archive_bytes    %8.1f ms   ratio %.2f\n", 1e3 * l, 1e3 * r, l / r);
  return 0;
}
