// The JSON form of a fitted vectorizer with 1,000,000 vocabulary entries
// (2- to 4-gram keys of Zipf-distributed token IDs, columns 0..V-1 in map
// order, IDF weights as fitting makes them), side by side with two plain peers
// in the same run:
//   write peer: collect the pairs, std::stable_sort by column, std::to_chars for
//               every integer and float (shortest form), appended to a string;
//   read peer:  a scan of the same text that converts every number with
//               std::from_chars and does nothing else (no structure, no map).
// Rounds alternate; medians and the ratios are printed.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vectorizer/json_form.h"

using namespace vornik::pre_processor;

namespace {

TfidfVectorizer make_vectorizer(std::size_t entries) {
  std::mt19937_64 rng(42);
  TfidfVectorizer v;
  v.count_vectorizer.params = VectorizerParams{{2, 3, 4}, 1.0f, 1.0f, false};
  auto token = [&] {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return static_cast<TokenId>(std::min(199997.0, std::pow(200000.0, u) - 1.0));
  };
  std::size_t column = 0;
  while (v.count_vectorizer.vocab.size() < entries) {
    std::vector<TokenId> tokens(2 + rng() % 3);
    for (auto& t : tokens) t = token();
    if (v.count_vectorizer.vocab.emplace(pack_ngram_key(tokens), column).second) ++column;
  }
  for (std::size_t c = 0; c < entries; ++c) {
    const auto df = static_cast<float>(1 + rng() % 5000);
    v.idf.push_back(logf(100001.0f / (df + 1.0f)) + 1.0f);
  }
  return v;
}

std::string peer_write(const TfidfVectorizer& v) {
  struct Entry {
    std::uint32_t t[4];
    std::size_t column;
  };
  std::vector<Entry> entries;
  for (const auto& [key, column] : v.count_vectorizer.vocab) {
    Entry e{};
    for (int i = 0; i < 4; ++i) e.t[i] = static_cast<std::uint32_t>(key >> (32 * i));
    e.column = column;
    entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.column < b.column; });
  std::string out = "{\"vocab\":[";
  char buf[64];
  for (const Entry& e : entries) {
    out += "[[";
    for (int i = 0; i < 4; ++i) {
      out.append(buf, std::to_chars(buf, buf + 64, e.t[i]).ptr);
      out += i < 3 ? ',' : ']';
    }
    out += ',';
    out.append(buf, std::to_chars(buf, buf + 64, e.column).ptr);
    out += "],";
  }
  out += "],\"idf\":[";
  for (float x : v.idf) {
    out.append(buf, std::to_chars(buf, buf + 64, x).ptr);
    out += ',';
  }
  out += "]}";
  return out;
}

double peer_read(const std::string& text) {
  double sum = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if ((*p >= '0' && *p <= '9') || *p == '-') {
      double d;
      auto r = std::from_chars(p, end, d);
      sum += d;
      p = r.ptr;
    } else {
      ++p;
    }
  }
  return sum;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const TfidfVectorizer v = make_vectorizer(1'000'000);
  const std::string text = to_json_bytes(v).value();
  std::printf("document: %zu entries, %zu bytes\n", v.count_vectorizer.vocab.size(), text.size());
  std::vector<double> write_t, peer_write_t, read_t, peer_read_t;
  volatile double sink = 0;
  for (int round = 0; round < 7; ++round) {
    write_t.push_back(seconds([&] { sink = static_cast<double>(to_json_bytes(v)->size()); }));
    peer_write_t.push_back(seconds([&] { sink = static_cast<double>(peer_write(v).size()); }));
    read_t.push_back(seconds([&] { sink = static_cast<double>(from_json_bytes(text)->idf.size()); }));
    peer_read_t.push_back(seconds([&] { sink = peer_read(text); }));
  }
  std::printf("to_json_bytes   %7.1f ms   peer %7.1f ms   peer/ours %.2fx\n", 1e3 * median(write_t),
              1e3 * median(peer_write_t), median(peer_write_t) / median(write_t));
  std::printf("from_json_bytes %7.1f ms   peer %7.1f ms   peer/ours %.2fx\n", 1e3 * median(read_t),
              1e3 * median(peer_read_t), median(peer_read_t) / median(read_t));
  return 0;
}
