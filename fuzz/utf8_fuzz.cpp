// Arbitrary bytes through the UTF-8 decoder and its users. Forward and
// backward reading agree and step over every byte exactly once; each code point
// read re-encodes to the bytes it came from; substitution gives well-formed
// text, leaves well-formed input alone and keeps every code point that was
// read; the pre-split's pieces cover the input without gaps; the encoder gives
// the IDs of each piece merged on its own, the first time and again from the
// tables of pieces and pairs it has seen (with and without the shared cache).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/byte_pair.h"
#include "bpe/encoder.h"
#include "bpe/pre_split.h"
#include "bpe/vocabulary.h"
#include "support/utf8.h"

using namespace vornik::pre_processor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The code points read forwards, without U+FFFD and invalid bytes.
std::vector<char32_t> kept(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const utf8::Decoded d = utf8::decode_at(s, pos);
    if (d.code_point != utf8::kInvalidCodePoint && d.code_point != 0xFFFD) out.push_back(d.code_point);
    pos += d.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  std::vector<utf8::Decoded> forward;
  bool valid = true;
  for (std::size_t pos = 0; pos < size;) {
    const utf8::Decoded d = utf8::decode_at(s, pos);
    check(d.length >= 1 && d.length <= 4 && pos + d.length <= size);
    if (d.code_point == utf8::kInvalidCodePoint) {
      check(d.length == 1);
      valid = false;
    } else {
      check(s.substr(pos, d.length) == encode(d.code_point));
    }
    forward.push_back(d);
    pos += d.length;
  }
  std::size_t i = forward.size();
  for (std::size_t pos = size; pos > 0;) {
    const utf8::Decoded d = utf8::decode_before(s, pos);
    check(i > 0 && forward[--i].code_point == d.code_point && forward[i].length == d.length);
    pos -= d.length;
  }
  check(i == 0);

  check(utf8::is_valid_utf8(s) == valid);
  const std::string replaced = utf8::replace_invalid_utf8(s);
  check(utf8::is_valid_utf8(replaced));
  check((replaced == s) == valid);
  check(kept(replaced) == kept(s));

  std::size_t covered = 0;
  o200k::for_each_piece(s, [&](std::string_view piece) {
    check(!piece.empty() && piece.data() == s.data() + covered);
    covered += piece.size();
  });
  check(covered == size);
  // The encoder cuts up to 32 pieces at a time: the same pieces.
  std::size_t ends[32];
  for (std::size_t pos = 0; pos < size;) {
    const std::size_t count = o200k::next_pieces(s, pos, ends, 1 + (pos % 32));
    check(count > 0);
    for (std::size_t k = 0; k < count; ++k) {
      check(ends[k] == o200k::next_piece(s, pos));
      pos = ends[k];
    }
  }

  const auto& vocab = o200k::Vocabulary::embedded();
  std::vector<std::uint32_t> want;
  o200k::for_each_piece(s, [&](std::string_view piece) {
    const std::uint32_t whole = vocab.rank(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    if (whole != o200k::kNoRank)
      want.push_back(whole);
    else
      o200k::merge_heap(vocab, piece, want);
  });
  std::vector<std::uint32_t> got;
  for (o200k::PieceCache* cache : {static_cast<o200k::PieceCache*>(nullptr), &o200k::shared_piece_cache()}) {
    for (int round = 0; round < 2; ++round) {
      got.clear();
      o200k::encode(vocab, s, got, cache);
      check(got == want);
    }
  }
  return 0;
}
