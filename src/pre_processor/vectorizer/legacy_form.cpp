/*
 * Decodes the legacy varint form through one Cursor that holds a read pointer, the bytes left and
 * the text of the failure that stopped it. Every read method returns false after recording its
 * failure, and from_legacy_bytes returns take_error at the first false, so later fields are never
 * read. Fields come in a fixed order: n-gram sizes, the two f32 bounds, the flag byte, the
 * vocabulary pairs, then the IDF weights. Counts read from the input only cap reservations through
 * backed, so a huge count on short input reserves little and then fails when the bytes run out.
 */
#include "vectorizer/legacy_form.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace vornik::pre_processor {

// f32 and varint payloads are memcpy'd straight into native values, which gives them their stored
// little-endian meaning only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the legacy form is little-endian");

namespace {

// Sizes, columns and counts are read as Bits64; only keys use Bits128, the one field where tag 254
// is accepted.
enum class Width { Bits64, Bits128 };

std::string_view width_name(Width width) { return width == Width::Bits64 ? "64-bit" : "128-bit"; }

// A cursor over the input; the first failure is kept and ends the read.
class Cursor {
 public:
  // The cursor copies nothing, so the span's bytes must outlive it.
  explicit Cursor(std::span<const std::uint8_t> bytes) : data_(bytes.data()), left_(bytes.size()) {}

  std::size_t left() const { return left_; }

  // Fails when fewer than `count` bytes remain.
  bool need(std::size_t count) {
    if (left_ >= count) return true;
    // Example: 3 bytes left and 5 needed gives "unexpected end of input: 2 bytes missing".
    const std::size_t missing = count - left_;
    return fail("unexpected end of input: " + std::to_string(missing) + (missing == 1 ? " byte" : " bytes") +
                " missing");
  }

  bool byte(std::uint8_t& out) {
    if (!need(1)) return false;
    out = *data_;
    advance(1);
    return true;
  }

  bool f32(float& out) {
    if (!need(4)) return false;
    std::memcpy(&out, data_, 4);
    advance(4);
    return true;
  }

  bool varint(Width width, NgramKey& out) {
    if (!need(1)) return false;
    const std::uint8_t tag = *data_;
    if (tag <= 250) {
      out = tag;
      advance(1);
      return true;
    }
    // Tag 255 fails for every field; 254 fails only where a 64-bit value is read.
    if (tag == 255 || (tag == 254 && width == Width::Bits64)) {
      return fail("varint tag " + std::to_string(tag) + " announces " +
                  (tag == 255 ? "a reserved encoding" : "a 128-bit value") + " where a " +
                  std::string(width_name(width)) + " value was expected");
    }
    // Example: tag 252 followed by 10 27 00 00 (hex) reads 4 payload bytes and gives 10000. The
    // tag byte counts in need(1 + length), so with tag 252 and only 3 bytes after it the error
    // reports 1 byte missing.
    const std::size_t length = tag == 251 ? 2 : tag == 252 ? 4 : tag == 253 ? 8 : 16;
    if (!need(1 + length)) return false;
    // Zeroing first leaves the high bytes 0 when fewer bytes than the key's width are copied.
    out = 0;
    std::memcpy(&out, data_ + 1, length);  // little-endian: the low bytes first
    advance(1 + length);
    return true;
  }

  bool u64(std::uint64_t& out) {
    NgramKey value;
    if (!varint(Width::Bits64, value)) return false;
    // In Bits64 width the payload is at most 8 bytes, so the cast drops no set bits.
    out = static_cast<std::uint64_t>(value);
    return true;
  }

  void fail_flag(std::uint8_t flag) {
    fail("invalid sublinear_tf flag byte " + std::to_string(flag) + " (expected 0 or 1)");
  }

  std::unexpected<Error> take_error() {
    return make_error(ErrorKind::Format, std::string(kLegacyFormMessage) + ": " + error_);
  }

 private:
  void advance(std::size_t count) {
    data_ += count;
    left_ -= count;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const std::uint8_t* data_;
  std::size_t left_;
  std::string error_;
};

// Room to reserve for `count` items of at least `min_bytes` bytes each: no more
// than the remaining input can hold.
std::size_t backed(std::uint64_t count, std::size_t left, std::size_t min_bytes) {
  // Example: count 1,000,000 with 40 bytes left and 4 bytes per item reserves room for 10.
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, left / min_bytes));
}

}  // namespace

Result<TfidfVectorizer> from_legacy_bytes(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  TfidfVectorizer vectorizer;
  VectorizerParams& params = vectorizer.count_vectorizer.params;

  std::uint64_t sizes = 0;
  if (!in.u64(sizes)) return in.take_error();
  params.ngram_range.reserve(backed(sizes, in.left(), 1));
  for (std::uint64_t i = 0; i < sizes; ++i) {
    std::uint64_t size = 0;
    if (!in.u64(size)) return in.take_error();
    params.ngram_range.push_back(static_cast<std::size_t>(size));
  }

  std::uint8_t flag = 0;
  // Short-circuiting keeps the reading order, so a short min_df is reported before max_df or the
  // flag.
  if (!in.f32(params.min_df) || !in.f32(params.max_df) || !in.byte(flag)) return in.take_error();
  if (flag > 1) {
    in.fail_flag(flag);
    return in.take_error();
  }
  params.sublinear_tf = flag == 1;

  std::uint64_t entries = 0;
  if (!in.u64(entries)) return in.take_error();
  // Entries are decoded first, then inserted in input order (a repeated key
  // ends with its last column), on the pool when there are many.
  std::vector<Vocabulary::value_type> decoded;
  // Two bytes per pair: a key and a column take at least one byte each.
  decoded.reserve(backed(entries, in.left(), 2));
  for (std::uint64_t done = 0; done < entries; ++done) {
    NgramKey key;
    std::uint64_t column;
    if (!in.varint(Width::Bits128, key) || !in.u64(column)) return in.take_error();
    decoded.emplace_back(key, static_cast<std::size_t>(column));
  }
  vectorizer.count_vectorizer.vocab =
      Vocabulary::from_entries(decoded.size(), [&](std::size_t i) { return decoded[i]; });
  // Swapping with an empty vector frees the pairs' memory before the weights are read, which
  // clear() would not.
  std::vector<Vocabulary::value_type>().swap(decoded);

  std::uint64_t weights = 0;
  if (!in.u64(weights)) return in.take_error();
  vectorizer.idf.reserve(backed(weights, in.left(), 4));
  for (std::uint64_t i = 0; i < weights; ++i) {
    float weight = 0;
    if (!in.f32(weight)) return in.take_error();
    vectorizer.idf.push_back(weight);
  }
  // Bytes left after the last weight are never checked.
  return vectorizer;
}

}  // namespace vornik::pre_processor
