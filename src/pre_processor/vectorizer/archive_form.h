// The archive form of a fitted TfidfVectorizer: bytes that a reader could use
// in place, every part at its natural alignment and reached from a 40-byte root
// at the end through 32-bit offsets relative to their own position.
//
// Layout, all little-endian, fill bytes zero:
//   0            g n-gram sizes, u32 each (the low 32 bits of each size)
//   E (mult. 16) vocabulary table, only when the vocabulary has n >= 1 entries:
//                cap 32-byte slot entries in descending slot order (slot s at
//                T - 32 (s + 1)): key as u128, column as u32 (low 32 bits), 12 zero
//                bytes; an empty slot is 32 zero bytes. Then, at T, control_count
//                control bytes: 0xFF for an empty slot, the key's 7-bit tag for a
//                full one; bytes cap.. repeat bytes 0.. up to 2 cap, the rest 0xFF.
//   I (mult. 4)  w IDF weights, f32 each
//   R = I + 4w   root: n-gram sizes offset (i32), g (u32), min_df, max_df (f32 bits),
//                sublinear_tf (u8) and 3 zero bytes, table offset (i32, to T; 1 when
//                there is no table), n (u32), cap (u32, 0 without table), IDF offset
//                (i32, to I), w (u32). Offsets count from the offset field itself.
// cap = max(floor(8n / 7), n + 1). A key lands by its hash (see archive_key_hash):
// home slot h mod cap, then 16-byte control groups along a triangular sequence.
// Which slot a key gets depends on the order in which entries are inserted;
// this writer's order depends only on the entries, so one vectorizer always
// gives the same bytes, and so does an archive read back and written again.
//
// to_archive_bytes writes the archive into one buffer sized once up front; it
// fails only when an offset does not fit 32 signed bits (archives past about
// 2 GiB), and then allocates nothing. Linear in the vocabulary size for keys
// that do not crowd onto a few home slots. Below 2^17 entries one thread
// inserts the entries by ascending column (ties by key), each straight to its
// slot, while the control bytes are built in scratch memory and copied after
// the slots. From 2^17 entries on, the table is built on the worker pool in
// fixed regions of slots, each filled by its own task in the same column order,
// and the few entries that do not fit their home region go in afterwards (see
// write_table_on_pool for why that is still a placement that one-by-one
// insertion gives); the bytes depend on the vectorizer alone, never on the
// pool's size. Buffers of 8 MiB and more are placed on huge pages.
//
// from_archive_bytes accepts any bytes and reads them in place (every field is
// loaded with memcpy, so any alignment will do). It checks the placement of every part with arithmetic on the stored
// counts and offsets (parts inside the bytes before the root, in the order
// n-gram sizes, table, weights, no overlap; aligned; control bytes repeated as
// written; at least n full slots), then rebuilds an owned TfidfVectorizer from
// the first n full slots in slot order (a repeated key keeps the later slot's
// column; a large vocabulary is filled on the worker pool). Nothing else is checked: tags, capacity formula and columns are not.
// Every failed check gives the same error, kArchiveReadError. Linear in the
// size of the bytes; every allocation is bounded by the size of the input.
//
// Both functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"
#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

// The text of every failed archive read.
inline constexpr std::string_view kArchiveReadError =
    "failed without error information; rebuild the archive reader with its diagnostics enabled to get error "
    "details";

// The text of the writer's failure when an offset does not fit 32 signed bits.
inline constexpr std::string_view kArchiveOffsetOutOfRange = "out of range integral type conversion attempted";

// An owned byte buffer whose data() is aligned to 16 bytes. Move-only.
class ArchiveBytes {
 public:
  static constexpr std::size_t kAlignment = 16;

  ArchiveBytes() = default;
  // `size` bytes, uninitialised.
  explicit ArchiveBytes(std::size_t size);
  // A moved-from buffer is empty.
  ArchiveBytes(ArchiveBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  ArchiveBytes& operator=(ArchiveBytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    Free() noexcept : alignment(kAlignment) {}
    explicit Free(std::size_t a) noexcept : alignment(a) {}
    void operator()(std::uint8_t* p) const;
    std::size_t alignment;
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_ = 0;
};

// Shape of the vocabulary table for n >= 1 entries.
struct ArchiveTableShape {
  std::uint64_t cap;            // slots: max(floor(8n / 7), n + 1)
  std::uint64_t probe_cap;      // cap rounded up to a multiple of 16
  std::uint64_t control_count;  // probe_cap + 15
  std::uint64_t mask;           // smallest power of two >= control_count, minus 1
};
ArchiveTableShape archive_table_shape(std::uint64_t n);
// The same quantities for a stored capacity (the reader's view; cap may be anything).
ArchiveTableShape archive_table_shape_for_capacity(std::uint64_t cap);

// Positions of the parts of an archive of g n-gram sizes, n vocabulary entries
// and w weights. Fails (Format, kArchiveOffsetOutOfRange) when one of the root's
// three offsets does not fit 32 signed bits.
struct ArchiveLayout {
  std::uint64_t entries_start;  // E (meaningful only when n >= 1)
  std::uint64_t table;          // T, the first control byte (meaningful only when n >= 1)
  std::uint64_t idf;            // I
  std::uint64_t root;           // R
  std::uint64_t size;           // R + 40
  ArchiveTableShape shape;      // all zero when n = 0
};
Result<ArchiveLayout> archive_layout(std::uint64_t g, std::uint64_t n, std::uint64_t w);
Result<ArchiveLayout> archive_layout(const TfidfVectorizer& vectorizer);

// The 64-bit hash of a key whose top 7 bits are the key's tag and whose
// remainder modulo cap is its home slot.
inline std::uint64_t archive_key_hash(NgramKey key) {
  constexpr std::uint64_t k = 0x517CC1B727220A95ull;
  std::uint64_t h = ngram_key_low(key) * k;
  h = (((h << 5) | (h >> 59)) ^ ngram_key_high(key)) * k;
  return h;
}

Result<ArchiveBytes> to_archive_bytes(const TfidfVectorizer& vectorizer);

// The writer behind to_archive_bytes, for callers that own the destination (a
// bytes object of the right size, say): writes every byte of `out`, which must
// be exactly layout.size bytes long, at any alignment; `layout` must be
// archive_layout(vectorizer).
void write_archive(const TfidfVectorizer& vectorizer, const ArchiveLayout& layout, std::span<std::uint8_t> out);

// Reads `bytes` in place, at any alignment; they must not change during the call.
// On failure Error{Format, kArchiveReadError}.
Result<TfidfVectorizer> from_archive_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vornik::pre_processor
