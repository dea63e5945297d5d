#include "vectorizer/json_form.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "support/float_text.h"
#include "support/log.h"
#include "support/platform.h"
#include "support/utf8.h"
#include "support/worker_pool.h"
#include "vectorizer/vocabulary_order.h"

namespace vornik::pre_processor {
namespace {

// ---------------------------------------------------------------------------
// Writing

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPowersOf10[] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull, 1000000000ull,
    10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
    1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
    10000000000000000000ull};

inline int decimal_length(std::uint64_t v) {
  v |= 1;
  const int t = (64 - std::countl_zero(v)) * 1233 >> 12;  // about log10(2^bits)
  return t - (v < kPowersOf10[t] ? 1 : 0) + 1;
}

// The `len` digits of v at p.
inline char* write_uint(char* p, std::uint64_t v, int len) {
  char* end = p + len;
  char* q = end;
  while (v >= 100) {
    const auto r = static_cast<std::size_t>(v % 100);
    v /= 100;
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

inline char* write_uint(char* p, std::uint64_t v) { return write_uint(p, v, decimal_length(v)); }

// Appends what `write(char*) -> char*` produces, at most `bytes` bytes,
// without zero-filling the room first.
template <class Write>
void append_raw(std::string& out, std::size_t bytes, Write&& write) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + bytes, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + old) - data);
  });
}

// Room for `bytes` more bytes in `out`, on huge pages when it is large.
void reserve_more(std::string& out, std::size_t bytes) {
  const std::size_t old_capacity = out.capacity();
  if (out.size() + bytes <= old_capacity) return;
  out.reserve(out.size() + bytes);
  platform::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

inline std::uint32_t token_word(NgramKey key, int i) { return static_cast<std::uint32_t>(key >> (32 * i)); }

// "[[t0,t1,t2,t3],column]" and the comma after it.
inline std::size_t pair_bytes(NgramKey key, std::size_t column) {
  return 9 + static_cast<std::size_t>(decimal_length(token_word(key, 0)) + decimal_length(token_word(key, 1)) +
                                      decimal_length(token_word(key, 2)) + decimal_length(token_word(key, 3)) +
                                      decimal_length(column));
}

// Large vocabularies and weight lists are formatted in chunks on the worker
// pool, each chunk at its own offset of the one output buffer.
constexpr std::size_t kChunk = std::size_t{1} << 16;

std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Runs body(item) for every item in [0, items), on the pool when there are
// several. Bodies allocate nothing and cannot throw.
template <class Body>
void for_each_item(std::size_t items, Body&& body) {
  if (items <= 1) {
    for (std::size_t i = 0; i < items; ++i) body(i);
  } else {
    pool::parallel_for(items, body);
  }
}

char* write_pairs(char* p, const VocabularyByColumn& sorted, std::size_t begin, std::size_t end, std::size_t n) {
  for (std::size_t i = begin; i < end; ++i) {
    const NgramKey key = sorted.key(i);
    *p++ = '[';
    *p++ = '[';
    p = write_uint(p, token_word(key, 0));
    *p++ = ',';
    p = write_uint(p, token_word(key, 1));
    *p++ = ',';
    p = write_uint(p, token_word(key, 2));
    *p++ = ',';
    p = write_uint(p, token_word(key, 3));
    *p++ = ']';
    *p++ = ',';
    p = write_uint(p, sorted.column(i));
    *p++ = ']';
    if (i + 1 != n) *p++ = ',';
  }
  return p;
}

// The weights of one chunk, each followed by a comma but the list's last, into
// `text`, which has room for them.
void write_weights(std::string& text, const std::vector<float>& values, std::size_t chunk) {
  const std::size_t begin = chunk * kChunk;
  const std::size_t end = std::min(values.size(), begin + kChunk);
  append_raw(text, (end - begin) * (kFloatJsonMaxChars + 1), [&](char* p) {
    for (std::size_t i = begin; i < end; ++i) {
      p = write_float_json(p, values[i]);
      if (i + 1 != values.size()) *p++ = ',';
    }
    return p;
  });
}

// The pairs and the weights' texts, appended to `out` with `between` (the
// text that closes the vocabulary and opens the weights) in between.
void append_vocab_and_weights(std::string& out, const Vocabulary& vocab, std::string_view between,
                              const std::vector<float>& weights) {
  const std::size_t n = vocab.size();
  std::optional<VocabularyByColumn> by_column;
  std::vector<std::string> weight_texts(chunk_count(weights.size()));
  for (std::size_t c = 0; c < weight_texts.size(); ++c) {
    weight_texts[c].reserve(std::min(kChunk, weights.size() - c * kChunk) * (kFloatJsonMaxChars + 1));
  }
  // The pass over the map (one thread) and the weights (the others) at once.
  for_each_item(1 + weight_texts.size(), [&](std::size_t item) {
    if (item == 0) {
      by_column.emplace(vocab);
    } else {
      write_weights(weight_texts[item - 1], weights, item - 1);
    }
  });
  const VocabularyByColumn& sorted = *by_column;

  const std::size_t pair_chunks = chunk_count(n);
  std::vector<std::size_t> offsets(pair_chunks + 1, 0);
  for_each_item(pair_chunks, [&](std::size_t c) {
    std::size_t bytes = 0;
    for (std::size_t i = c * kChunk, end = std::min(n, i + kChunk); i < end; ++i) {
      bytes += pair_bytes(sorted.key(i), sorted.column(i));
    }
    offsets[c + 1] = bytes;
  });
  for (std::size_t c = 0; c < pair_chunks; ++c) offsets[c + 1] += offsets[c];
  const std::size_t pairs_bytes = n == 0 ? 0 : offsets[pair_chunks] - 1;  // no comma after the last
  std::vector<std::size_t> weight_offsets(weight_texts.size() + 1, 0);
  for (std::size_t c = 0; c < weight_texts.size(); ++c) {
    weight_offsets[c + 1] = weight_offsets[c] + weight_texts[c].size();
  }
  const std::size_t weights_bytes = weight_offsets.back();

  reserve_more(out, pairs_bytes + between.size() + weights_bytes + 16);
  append_raw(out, pairs_bytes, [&](char* p) {
    for_each_item(pair_chunks, [&](std::size_t c) {
      write_pairs(p + offsets[c], sorted, c * kChunk, std::min(n, (c + 1) * kChunk), n);
    });
    return p + pairs_bytes;
  });
  out += between;
  append_raw(out, weights_bytes, [&](char* p) {
    for_each_item(weight_texts.size(), [&](std::size_t c) {
      std::memcpy(p + weight_offsets[c], weight_texts[c].data(), weight_texts[c].size());
    });
    return p + weights_bytes;
  });
}

// ---------------------------------------------------------------------------
// Reading

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kTuple = "a tuple of size 2";
constexpr std::string_view kU32 = "u32";
constexpr std::string_view kUsize = "usize";
constexpr std::string_view kF32 = "f32";
constexpr std::string_view kBoolean = "a boolean";

struct RecordType {
  std::string_view type_text;    // wrong type
  std::string_view length_text;  // wrong length
};
constexpr RecordType kTfidfRecord{"struct TfidfVectorizer", "struct TfidfVectorizer with 2 elements"};
constexpr RecordType kCountRecord{"struct CountVectorizer", "struct CountVectorizer with 2 elements"};
constexpr RecordType kParamsRecord{"struct VectorizerParams", "struct VectorizerParams with 4 elements"};

constexpr std::array<std::string_view, 2> kTfidfFields{"count_vectorizer", "idf"};
constexpr std::array<std::string_view, 2> kCountFields{"params", "vocab"};
constexpr std::array<std::string_view, 4> kParamsFields{"ngram_range", "min_df", "max_df", "sublinear_tf"};

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u; }
// A byte that would continue a number after its integer digits.
inline bool continues_number(char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string inside a found text: in double quotes, with quotes, backslashes and
// control characters escaped the way a debug rendering shows them.
std::string quoted(std::string_view s) {
  std::string out;
  log::append_debug(out, log::quoted(s));
  return out;
}

// A number as met in the text: an integer within the 64-bit ranges, or a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind;
  std::uint64_t magnitude = 0;  // Unsigned: the value; Negative: its absolute value (1..2^63)
  double value = 0.0;           // Float
};

std::string describe(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      s = "integer `" + std::to_string(n.magnitude) + "`";
      break;
    case Number::Kind::Negative:
      s = "integer `-" + std::to_string(n.magnitude) + "`";
      break;
    case Number::Kind::Float:
      s = "floating point `";
      append_double_json(s, n.value);
      s += '`';
      break;
  }
  return s;
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The containers an unknown value has open, one bit each (1 = object), on the
// heap: nesting depth costs no stack, and the memory grows with the bytes read.
class ContainerStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool top_is_object() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void push(bool object) {
    if (depth_ / 64 == words_.size()) words_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      words_[depth_ / 64] |= bit;
    } else {
      words_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }
  void clear() { depth_ = 0; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t depth_ = 0;
};

// From this many pairs on, the vocabulary map is filled in the background.
constexpr std::size_t kBackgroundFill = 50000;

struct VocabPair {
  std::uint64_t low;
  std::uint64_t high;
  std::size_t column;
};

// A growing array of trivially copyable values; large buffers are asked for
// huge pages before they are first written (millions of pairs otherwise cost
// a page fault every 170 pairs).
template <class T>
class PodArray {
 public:
  std::size_t size() const { return size_; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void push_back(const T& value) {
    if (size_ == capacity_) grow();
    data_[size_++] = value;
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
    std::unique_ptr<T[]> data(new T[capacity]);
    platform::advise_huge_pages(data.get(), capacity * sizeof(T));
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

#define JSON_TRY(expr)        \
  do {                        \
    if (!(expr)) return false; \
  } while (0)

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool read_document(TfidfVectorizer& out) {
    JSON_TRY(read_tfidf(out));
    return finish();
  }

  bool read_vocab_document(Vocabulary& out) {
    JSON_TRY(read_vocab(out));
    return finish();
  }

  // "<description> at line L column C".
  std::string error_text() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return error_ + " at line " + std::to_string(line) + " column " +
           std::to_string(static_cast<std::size_t>(error_at_ - line_start));
  }

 private:
  // ----- errors: each returns false so that callers can `return fail...`

  bool fail_at(const char* at, std::string description) {
    error_ = std::move(description);
    error_at_ = at;
    return false;
  }
  // A syntax error just past the offending byte (the end of the text at most).
  bool fail_past(const char* byte, std::string_view description) {
    return fail_at(byte < end_ ? byte + 1 : end_, std::string(description));
  }
  bool fail_eof(std::string_view description) { return fail_at(end_, std::string(description)); }

  bool invalid_length(std::size_t present, std::string_view expected) {
    return fail_at(p_, "invalid length " + std::to_string(present) + ", expected " + std::string(expected));
  }
  bool invalid_type_found(const std::string& found, std::string_view expected, const char* at) {
    return fail_at(at, "invalid type: " + found + ", expected " + std::string(expected));
  }
  bool invalid_value_found(const std::string& found, std::string_view expected) {
    return fail_at(p_, "invalid value: " + found + ", expected " + std::string(expected));
  }

  // The value at p_ (whitespace skipped, not at the end) stands where
  // `expected` belongs: read it to describe it. Arrays and objects are
  // reported at their opening bracket, anything else past its last byte; a
  // malformed value reports its own syntax error instead.
  bool invalid_type(std::string_view expected) {
    switch (*p_) {
      case '[':
        return invalid_type_found("sequence", expected, p_);
      case '{':
        return invalid_type_found("map", expected, p_);
      case 'n':
        JSON_TRY(read_literal("null"));
        return invalid_type_found("null", expected, p_);
      case 't':
        JSON_TRY(read_literal("true"));
        return invalid_type_found("boolean `true`", expected, p_);
      case 'f':
        JSON_TRY(read_literal("false"));
        return invalid_type_found("boolean `false`", expected, p_);
      case '"': {
        std::string s;
        JSON_TRY(read_string(&s));
        return invalid_type_found("string " + quoted(s), expected, p_);
      }
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          Number n;
          JSON_TRY(read_number(n));
          return invalid_type_found(describe(n), expected, p_);
        }
        return fail_past(p_, kExpectedValue);
    }
  }

  // ----- tokens

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // Skips whitespace; false (with "EOF while parsing a value") at the end.
  bool value_start() {
    skip_ws();
    if (p_ == end_) return fail_eof(kEofValue);
    return true;
  }

  // p_ at the literal's first byte, which matches.
  bool read_literal(std::string_view literal) {
    for (std::size_t i = 1; i < literal.size(); ++i) {
      const char* q = p_ + i;
      if (q == end_) return fail_eof(kEofValue);
      if (*q != literal[i]) return fail_past(q, kExpectedIdent);
    }
    p_ += literal.size();
    return true;
  }

  // Four hex digits at q; q ends past them.
  bool read_hex4(const char*& q, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++q) {
      if (q == end_) return fail_eof(kEofString);
      const int h = hex_value(*q);
      if (h < 0) return fail_past(q, kUnexpectedEndOfHex);
      value = value << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // The string at p_ (its opening quote): checked for valid escapes, UTF-8
  // and control characters, unescaped into `out` unless it is null.
  bool read_string(std::string* out) {
    const char* q = p_ + 1;
    const char* run = q;
    for (;;) {
      if (q == end_) return fail_eof(kEofString);
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        if (out) out->append(run, q);
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(run, q);
        ++q;
        if (q == end_) return fail_eof(kEofString);
        char simple = 0;
        switch (*q) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return fail_past(q, kInvalidEscape);
        }
        ++q;
        if (simple != 0) {
          if (out) *out += simple;
        } else {
          std::uint32_t cp;
          JSON_TRY(read_hex4(q, cp));
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(q, std::string(kInvalidCodePoint));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (q == end_) return fail_eof(kEofString);
            if (*q != '\\') return fail_past(q, kLoneLeadingSurrogate);
            ++q;
            if (q == end_) return fail_eof(kEofString);
            if (*q != 'u') return fail_past(q, kLoneLeadingSurrogate);
            ++q;
            std::uint32_t low;
            JSON_TRY(read_hex4(q, low));
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(q, std::string(kLoneLeadingSurrogate));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
        }
        run = q;
        continue;
      }
      if (c < 0x20) return fail_past(q, kControlCharacter);
      if (c < 0x80) {
        ++q;
        continue;
      }
      // A UTF-8 sequence, well formed (no overlong forms, no surrogates,
      // nothing above U+10FFFF), or an error at its first offending byte: the
      // lead itself, or the byte that ends the maximal ill-formed prefix.
      const auto* bytes = reinterpret_cast<const unsigned char*>(q);
      const auto left = static_cast<std::size_t>(end_ - q);
      const utf8::Decoded d = utf8::decode(bytes, left);
      if (d.code_point != utf8::kInvalidCodePoint) {
        q += d.length;
        continue;
      }
      if (c < 0xC2 || c > 0xF4) return fail_past(q, kInvalidCodePoint);
      const std::size_t valid = utf8::ill_formed_length(bytes, left);
      if (valid == left) return fail_eof(kEofString);
      return fail_past(q + valid, kInvalidCodePoint);
    }
  }

  // A member name at p_ (its opening quote), unescaped: a view into the text
  // when it has no escapes and is ASCII, else into scratch_.
  bool read_key(std::string_view& key) {
    const char* q = p_ + 1;
    while (q < end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        key = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
        p_ = q + 1;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++q;
    }
    scratch_.clear();
    JSON_TRY(read_string(&scratch_));
    key = scratch_;
    return true;
  }

  // The syntax of a number at p_ ('-' or a digit), with what converting it
  // needs. p_ ends past it.
  struct NumberScan {
    const char* start;
    bool negative = false;
    bool fractional = false;     // a fraction or an exponent
    bool mantissa_exact = true;  // all digits fit in `mantissa`
    std::uint64_t mantissa = 0;  // integer and fraction digits as one integer
    long fraction_digits = 0;    // of those in mantissa
    long exponent = 0;           // saturated at +-1e9
  };

  bool scan_number(NumberScan& s) {
    const char* q = p_;
    s.start = q;
    if (*q == '-') {
      s.negative = true;
      ++q;
      if (q == end_) return fail_eof(kEofValue);
    }
    auto take_digit = [&s](char c) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (!s.mantissa_exact) return;
      if (s.mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        s.mantissa_exact = false;
        return;
      }
      s.mantissa = s.mantissa * 10 + d;
    };
    if (*q == '0') {
      ++q;
      if (q < end_ && is_digit(*q)) return fail_past(q, kInvalidNumber);
    } else if (is_digit(*q)) {
      while (q < end_ && is_digit(*q)) take_digit(*q++);
    } else {
      return fail_past(q, kInvalidNumber);
    }
    if (q < end_ && *q == '.') {
      s.fractional = true;
      ++q;
      if (q == end_) return fail_eof(kEofValue);
      if (!is_digit(*q)) return fail_past(q, kInvalidNumber);
      while (q < end_ && is_digit(*q)) {
        take_digit(*q++);
        if (s.mantissa_exact) ++s.fraction_digits;
      }
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      s.fractional = true;
      ++q;
      bool negative_exponent = false;
      if (q < end_ && (*q == '+' || *q == '-')) {
        negative_exponent = *q == '-';
        ++q;
      }
      if (q == end_) return fail_eof(kEofValue);
      if (!is_digit(*q)) return fail_past(q, kInvalidNumber);
      long e = 0;
      while (q < end_ && is_digit(*q)) {
        if (e < 1000000000L) e = e * 10 + (*q - '0');
        ++q;
      }
      s.exponent = negative_exponent ? -e : e;
    }
    p_ = q;
    return true;
  }

  // A number at p_, classified as an integer of the 64-bit ranges or a double
  // ("-0" is the double -0.0). A double beyond its range fails.
  bool read_number(Number& n) {
    NumberScan s;
    JSON_TRY(scan_number(s));
    if (!s.fractional && s.mantissa_exact) {
      if (!s.negative) {
        n.kind = Number::Kind::Unsigned;
        n.magnitude = s.mantissa;
        return true;
      }
      if (s.mantissa != 0 && s.mantissa <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Negative;
        n.magnitude = s.mantissa;
        return true;
      }
    }
    n.kind = Number::Kind::Float;
    // Exact mantissa and power of ten: one correctly rounded operation.
    const long e10 = s.exponent - s.fraction_digits;
    if (s.mantissa_exact && s.mantissa <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double v = static_cast<double>(s.mantissa);
      v = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
      n.value = s.negative ? -v : v;
      return true;
    }
    double v = 0.0;
    const auto r = std::from_chars(s.start, p_, v);
    if (r.ec == std::errc() && r.ptr == p_ && std::isfinite(v)) {
      n.value = v;
      return true;
    }
    // Overflow or underflow: strtod tells them apart.
    const std::string copy(s.start, p_);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail_at(p_, std::string(kNumberOutOfRange));
    n.value = v;
    return true;
  }

  // ----- typed values

  // An unsigned integer up to `max` ("usize" or "u32").
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    JSON_TRY(value_start());
    // Fast path: up to 19 digits, then a byte that ends the number.
    const char* q = p_;
    if (is_digit(*q)) {
      std::uint64_t v = 0;
      if (*q == '0') {
        ++q;
      } else {
        const char* stop = end_ - q > 19 ? q + 19 : end_;
        while (q < stop && is_digit(*q)) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
      }
      if ((q == end_ || !continues_number(*q)) && v <= max) {
        p_ = q;
        out = v;
        return true;
      }
    }
    if (*p_ != '-' && !is_digit(*p_)) return invalid_type(expected);
    Number n;
    JSON_TRY(read_number(n));
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.magnitude > max) return invalid_value_found(describe(n), expected);
        out = n.magnitude;
        return true;
      case Number::Kind::Negative:
        return invalid_value_found(describe(n), expected);
      case Number::Kind::Float:
        return invalid_type_found(describe(n), expected, p_);
    }
    return false;
  }

  bool read_f32(float& out) {
    JSON_TRY(value_start());
    if (*p_ != '-' && !is_digit(*p_)) return invalid_type(kF32);
    Number n;
    JSON_TRY(read_number(n));
    switch (n.kind) {
      case Number::Kind::Unsigned:
        out = static_cast<float>(n.magnitude);
        break;
      case Number::Kind::Negative:
        out = -static_cast<float>(n.magnitude);
        break;
      case Number::Kind::Float:
        out = static_cast<float>(n.value);
        break;
    }
    return true;
  }

  bool read_bool(bool& out) {
    JSON_TRY(value_start());
    if (*p_ == 't') {
      JSON_TRY(read_literal("true"));
      out = true;
      return true;
    }
    if (*p_ == 'f') {
      JSON_TRY(read_literal("false"));
      out = false;
      return true;
    }
    return invalid_type(kBoolean);
  }

  // A JSON array whose elements `read_element()` reads, one call each.
  template <class ReadElement>
  bool read_sequence(std::string_view expected, ReadElement&& read_element) {
    JSON_TRY(value_start());
    if (*p_ != '[') return invalid_type(expected);
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof(kEofList);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JSON_TRY(read_element());
      skip_ws();
      if (p_ == end_) return fail_eof(kEofList);
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail_past(p_, kExpectedListCommaOrEnd);
      ++p_;
      skip_ws();
      if (p_ == end_) return fail_eof(kEofValue);
      if (*p_ == ']') return fail_past(p_, kTrailingComma);
    }
  }

  // Before element `index` (> 0) of a fixed-length array: the separator.
  // `present` is false (p_ past the "]") when the array ends there.
  bool next_fixed_element(bool& present) {
    skip_ws();
    if (p_ == end_) return fail_eof(kEofList);
    if (*p_ == ']') {
      ++p_;
      present = false;
      return true;
    }
    if (*p_ != ',') return fail_past(p_, kExpectedListCommaOrEnd);
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof(kEofValue);
    if (*p_ == ']') return fail_past(p_, kTrailingComma);
    present = true;
    return true;
  }

  // After the last element of a fixed-length array: its "]".
  bool end_fixed_array() {
    skip_ws();
    if (p_ == end_) return fail_eof(kEofList);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == ']') return fail_past(p_, kTrailingComma);
    }
    return fail_past(p_, kTrailingCharacters);
  }

  // A record: an object with the named fields in any order (others skipped),
  // or an array of the fields in declaration order. `read_field(i)` reads the
  // value of field i at p_.
  template <std::size_t N, class ReadField>
  bool read_record(const RecordType& type, const std::array<std::string_view, N>& fields,
                   ReadField&& read_field) {
    JSON_TRY(value_start());
    if (*p_ == '[') {
      ++p_;
      for (std::size_t i = 0; i < N; ++i) {
        if (i == 0) {
          skip_ws();
          if (p_ == end_) return fail_eof(kEofList);
          if (*p_ == ']') {
            ++p_;
            return invalid_length(0, type.length_text);
          }
        } else {
          bool present = false;
          JSON_TRY(next_fixed_element(present));
          if (!present) return invalid_length(i, type.length_text);
        }
        JSON_TRY(read_field(i));
      }
      return end_fixed_array();
    }
    if (*p_ != '{') return invalid_type(type.type_text);
    ++p_;
    std::array<bool, N> seen{};
    for (bool first = true;; first = false) {
      skip_ws();
      if (p_ == end_) return fail_eof(kEofObject);
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (!first) {
        if (*p_ != ',') return fail_past(p_, kExpectedObjectCommaOrEnd);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof(kEofValue);
        if (*p_ == '}') return fail_past(p_, kTrailingComma);
      }
      if (*p_ != '"') return fail_past(p_, kKeyMustBeString);
      std::string_view key;
      JSON_TRY(read_key(key));
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (key == fields[i]) {
          index = i;
          break;
        }
      }
      if (index < N && seen[index]) {
        return fail_at(p_, "duplicate field `" + std::string(fields[index]) + "`");
      }
      JSON_TRY(colon());
      if (index < N) {
        JSON_TRY(read_field(index));
        seen[index] = true;
      } else {
        JSON_TRY(skip_value());
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return fail_at(p_, "missing field `" + std::string(fields[i]) + "`");
    }
    return true;
  }

  bool colon() {
    skip_ws();
    if (p_ == end_) return fail_eof(kEofObject);
    if (*p_ != ':') return fail_past(p_, kExpectedColon);
    ++p_;
    return true;
  }

  // Any well-formed value, dropped. Iterative: the open containers live in
  // stack_, so depth costs no native stack.
  bool skip_value() {
    stack_.clear();
    for (;;) {
      // A value starts here.
      JSON_TRY(value_start());
      switch (*p_) {
        case '[':
          ++p_;
          skip_ws();
          if (p_ == end_) return fail_eof(kEofList);
          if (*p_ != ']') {
            stack_.push(false);
            continue;
          }
          ++p_;
          break;
        case '{':
          ++p_;
          skip_ws();
          if (p_ == end_) return fail_eof(kEofObject);
          if (*p_ != '}') {
            if (*p_ != '"') return fail_past(p_, kKeyMustBeString);
            JSON_TRY(read_string(nullptr));
            JSON_TRY(colon());
            stack_.push(true);
            continue;
          }
          ++p_;
          break;
        case '"':
          JSON_TRY(read_string(nullptr));
          break;
        case 'n':
          JSON_TRY(read_literal("null"));
          break;
        case 't':
          JSON_TRY(read_literal("true"));
          break;
        case 'f':
          JSON_TRY(read_literal("false"));
          break;
        default:
          if (*p_ == '-' || is_digit(*p_)) {
            NumberScan s;
            JSON_TRY(scan_number(s));
          } else {
            return fail_past(p_, kExpectedValue);
          }
      }
      // A value ended: close containers until one continues.
      for (;;) {
        if (stack_.empty()) return true;
        const bool object = stack_.top_is_object();
        skip_ws();
        if (p_ == end_) return fail_eof(object ? kEofObject : kEofList);
        const char c = *p_;
        if (c == (object ? '}' : ']')) {
          ++p_;
          stack_.pop();
          continue;
        }
        if (c != ',') return fail_past(p_, object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof(kEofValue);
        if (*p_ == (object ? '}' : ']')) return fail_past(p_, kTrailingComma);
        if (object) {
          if (*p_ != '"') return fail_past(p_, kKeyMustBeString);
          JSON_TRY(read_string(nullptr));
          JSON_TRY(colon());
        }
        break;
      }
    }
  }

  // ----- the records

  bool read_tfidf(TfidfVectorizer& out) {
    return read_record(kTfidfRecord, kTfidfFields, [&](std::size_t field) {
      if (field == 0) return read_count_vectorizer(out.count_vectorizer);
      return read_f32_list(out.idf);
    });
  }

  bool read_count_vectorizer(CountVectorizer& out) {
    return read_record(kCountRecord, kCountFields, [&](std::size_t field) {
      if (field == 0) return read_params(out.params);
      return read_vocab(out.vocab);
    });
  }

  bool read_params(VectorizerParams& out) {
    return read_record(kParamsRecord, kParamsFields, [&](std::size_t field) {
      switch (field) {
        case 0: {
          out.ngram_range.clear();
          return read_sequence(kSequence, [&] {
            std::uint64_t v = 0;
            JSON_TRY(read_unsigned(std::numeric_limits<std::size_t>::max(), kUsize, v));
            out.ngram_range.push_back(static_cast<std::size_t>(v));
            return true;
          });
        }
        case 1:
          return read_f32(out.min_df);
        case 2:
          return read_f32(out.max_df);
        default:
          return read_bool(out.sublinear_tf);
      }
    });
  }

  bool read_f32_list(std::vector<float>& out) {
    out.clear();
    return read_sequence(kSequence, [&] {
      float v = 0.0f;
      JSON_TRY(read_f32(v));
      out.push_back(v);
      return true;
    });
  }

  // 1 to max_digits digits at q, no leading zero (a lone 0 is fine), not
  // followed by more digits, a fraction or an exponent; q ends past them.
  static bool plain_digits(const char*& q, int max_digits, std::uint64_t& v) {
    const char* start = q;
    auto d = static_cast<unsigned>(static_cast<unsigned char>(*q)) - '0';
    if (d > 9) return false;
    v = d;
    ++q;
    if (d != 0) {
      while ((d = static_cast<unsigned>(static_cast<unsigned char>(*q)) - '0') <= 9) {
        if (q - start == max_digits) return false;
        v = v * 10 + d;
        ++q;
      }
    }
    return !continues_number(*q);
  }

  // A pair in the writer's compact layout, with at most four tokens. At least
  // 128 bytes must remain, more than such a pair and its look-ahead take, so
  // no byte needs a bound check. Anything else leaves p_ alone and returns
  // false, for the general path (which also reports every error).
  bool read_compact_pair(VocabPair& pair) {
    if (end_ - p_ < 128) return false;
    const char* q = p_;
    if (q[0] != '[' || q[1] != '[') return false;
    q += 2;
    std::uint64_t tokens[4] = {0, 0, 0, 0};
    if (*q == ']') {
      ++q;
    } else {
      for (int i = 0;; ++i) {
        if (i == 4) return false;
        if (!plain_digits(q, 10, tokens[i]) || tokens[i] > 0xFFFFFFFFu) return false;
        if (*q == ']') {
          ++q;
          break;
        }
        if (*q != ',') return false;
        ++q;
      }
    }
    if (*q != ',') return false;
    ++q;
    std::uint64_t column = 0;
    if (!plain_digits(q, 19, column) || *q != ']') return false;
    p_ = q + 1;
    pair.low = tokens[0] | tokens[1] << 32;
    pair.high = tokens[2] | tokens[3] << 32;
    pair.column = static_cast<std::size_t>(column);
    return true;
  }

  // [[token, ...], column]
  bool read_pair(VocabPair& pair) {
    JSON_TRY(value_start());
    if (read_compact_pair(pair)) return true;
    if (*p_ != '[') return invalid_type(kTuple);
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_eof(kEofList);
    if (*p_ == ']') {
      ++p_;
      return invalid_length(0, kTuple);
    }
    std::uint32_t tokens[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    JSON_TRY(read_sequence(kSequence, [&] {
      std::uint64_t v = 0;
      JSON_TRY(read_unsigned(0xFFFFFFFFu, kU32, v));
      if (count < 4) tokens[count] = static_cast<std::uint32_t>(v);
      ++count;
      return true;
    }));
    bool present = false;
    JSON_TRY(next_fixed_element(present));
    if (!present) return invalid_length(1, kTuple);
    std::uint64_t column = 0;
    JSON_TRY(read_unsigned(std::numeric_limits<std::size_t>::max(), kUsize, column));
    JSON_TRY(end_fixed_array());
    pair.low = tokens[0] | static_cast<std::uint64_t>(tokens[1]) << 32;
    pair.high = tokens[2] | static_cast<std::uint64_t>(tokens[3]) << 32;
    pair.column = static_cast<std::size_t>(column);
    return true;
  }

  bool read_vocab(Vocabulary& out) {
    PodArray<VocabPair> pairs;
    JSON_TRY(read_sequence(kSequence, [&] {
      VocabPair pair{};
      JSON_TRY(read_pair(pair));
      pairs.push_back(pair);
      return true;
    }));
    // Filling a large map waits on memory for a while even on the pool, so
    // it is filled on a helper thread while the rest of the text is read
    // (wait() joins it).
    if (pairs.size() >= kBackgroundFill && !filling_.valid()) {
      fill_pairs_ = std::move(pairs);
      try {
        filling_ = std::async(std::launch::async, [this, &out] { fill(out, fill_pairs_); });
        return true;
      } catch (const std::system_error&) {  // no thread to be had: fill it here
        fill(out, fill_pairs_);
        return true;
      }
    }
    fill(out, pairs);
    return true;
  }

  // The map of the pairs in text order, later pairs replacing earlier columns.
  static void fill(Vocabulary& vocab, const PodArray<VocabPair>& pairs) {
    vocab = Vocabulary::from_entries(pairs.size(), [&](std::size_t i) {
      return Vocabulary::value_type{make_ngram_key(pairs[i].low, pairs[i].high), pairs[i].column};
    });
  }

 public:
  // Waits until a vocabulary being filled in the background is complete. Must
  // run before the result is used or destroyed.
  void wait() {
    if (filling_.valid()) filling_.get();
  }

 private:
  bool finish() {
    skip_ws();
    if (p_ != end_) return fail_past(p_, kTrailingCharacters);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string error_;
  const char* error_at_ = nullptr;
  std::string scratch_;
  ContainerStack stack_;
  // Pairs of a vocabulary being filled in the background, and that job;
  // declared last so that the job is joined first.
  PodArray<VocabPair> fill_pairs_;
  std::future<void> filling_;
};

#undef JSON_TRY

}  // namespace

void append_json_bytes(const TfidfVectorizer& vectorizer, std::string& out) {
  const VectorizerParams& params = vectorizer.count_vectorizer.params;
  out += R"({"count_vectorizer":{"params":{"ngram_range":[)";
  for (std::size_t i = 0; i < params.ngram_range.size(); ++i) {
    append_raw(out, 21, [&](char* p) {
      if (i != 0) *p++ = ',';
      return write_uint(p, params.ngram_range[i]);
    });
  }
  out += R"(],"min_df":)";
  append_float_json(out, params.min_df);
  out += R"(,"max_df":)";
  append_float_json(out, params.max_df);
  out += R"(,"sublinear_tf":)";
  out += params.sublinear_tf ? "true" : "false";
  out += R"(},"vocab":[)";
  append_vocab_and_weights(out, vectorizer.count_vectorizer.vocab, R"(]},"idf":[)", vectorizer.idf);
  out += "]}";
}

Result<std::string> to_json_bytes(const TfidfVectorizer& vectorizer) {
  std::string out;
  append_json_bytes(vectorizer, out);
  return out;
}

namespace {

// Reads `text` into a T with read(reader, out). The result is declared before
// the reader, whose destructor joins a background fill of the result's
// vocabulary.
template <class T, class Read>
Result<T> read_json(std::string_view text, Read read) {
  T out;
  Reader reader(text);
  const bool ok = read(reader, out);
  reader.wait();
  if (!ok) return make_error(ErrorKind::Format, reader.error_text());
  return out;
}

}  // namespace

Result<TfidfVectorizer> from_json_bytes(std::string_view text) {
  return read_json<TfidfVectorizer>(text, [](Reader& r, TfidfVectorizer& v) { return r.read_document(v); });
}

Result<Vocabulary> deserialize_vocab(std::string_view text) {
  return read_json<Vocabulary>(text, [](Reader& r, Vocabulary& v) { return r.read_vocab_document(v); });
}

}  // namespace vornik::pre_processor
