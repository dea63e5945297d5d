#include "vectorizer/archive_form.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "support/platform.h"
#include "support/worker_pool.h"
#include "vectorizer/sample_sort.h"
#include "vectorizer/vocabulary_order.h"

namespace vornik::pre_processor {

// Numbers are stored with memcpy from their native representation.
static_assert(std::endian::native == std::endian::little, "the archive is little-endian");

namespace {

constexpr std::uint64_t kRootSize = 40;
constexpr std::uint64_t kEntrySize = 32;
constexpr std::uint64_t kGroupWidth = 16;
constexpr std::uint8_t kEmpty = 0xFF;
constexpr std::int32_t kAbsentTableOffset = 1;

// Root field offsets.
constexpr std::uint64_t kRootSizesOffset = 0;
constexpr std::uint64_t kRootSizesCount = 4;
constexpr std::uint64_t kRootMinDf = 8;
constexpr std::uint64_t kRootMaxDf = 12;
constexpr std::uint64_t kRootSublinear = 16;
constexpr std::uint64_t kRootTableOffset = 20;
constexpr std::uint64_t kRootEntryCount = 24;
constexpr std::uint64_t kRootCapacity = 28;
constexpr std::uint64_t kRootIdfOffset = 32;
constexpr std::uint64_t kRootIdfCount = 36;

constexpr std::uint64_t round_up(std::uint64_t x, std::uint64_t m) { return (x + m - 1) / m * m; }

template <class T>
void store(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

bool is_full(std::uint8_t control) { return (control & 0x80) == 0; }

// Index (0..15) of the first control byte with its top bit set among the 16 at
// `group`, or 16 when every one is full.
unsigned first_empty_in_group(const std::uint8_t* group) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
  const std::uint64_t low = load<std::uint64_t>(group) & kTopBits;
  if (low != 0) return static_cast<unsigned>(std::countr_zero(low)) / 8;
  const std::uint64_t high = load<std::uint64_t>(group + 8) & kTopBits;
  if (high != 0) return 8 + static_cast<unsigned>(std::countr_zero(high)) / 8;
  return 16;
}

// h mod d without a division: the quotient estimate floor(h * floor((2^64 - 1) / d) / 2^64)
// is the true quotient or one less, so one correction step gives the remainder.
class Modulo {
 public:
  explicit Modulo(std::uint64_t d) : d_(d), m_(~std::uint64_t{0} / d) {}
  std::uint64_t operator()(std::uint64_t h) const {
    const auto q = static_cast<std::uint64_t>((static_cast<NgramKey>(h) * m_) >> 64);
    const std::uint64_t r = h - q * d_;
    return r >= d_ ? r - d_ : r;
  }

 private:
  std::uint64_t d_, m_;
};

// Entries whose home slots are computed this far ahead of their insertion, so
// that the control bytes they will probe and the slot they will most likely
// take are in cache by then.
constexpr std::size_t kInsertAhead = 16;

// One table under construction: its shape, its control bytes and where slot
// s's entry goes (last_entry - 32 s).
struct TableBuild {
  const ArchiveTableShape& shape;
  std::uint8_t* control;
  std::uint8_t* last_entry;

  void put_entry(std::uint64_t s, NgramKey key, std::size_t column) const {
    std::uint8_t* dst = last_entry - kEntrySize * s;
    store<NgramKey>(dst, key);
    store<std::uint32_t>(dst + 16, static_cast<std::uint32_t>(column));
  }

  // Inserts one entry by the table's probe rule, starting at `home`: the first
  // empty control byte of the first 16-byte group along the probe sequence that
  // has one. Keeps the repeated control bytes in step.
  void insert(std::uint64_t hash, std::uint64_t home, NgramKey key, std::size_t column) const {
    const std::uint64_t cap = shape.cap;
    const std::uint8_t tag = static_cast<std::uint8_t>(hash >> 57);
    std::uint64_t pos = home;
    std::uint64_t stride = 0;
    for (;;) {
      const unsigned j = first_empty_in_group(control + pos);
      if (j < kGroupWidth) {
        // pos + j < control_count < 2 cap + 31: at most a few subtractions.
        std::uint64_t s = pos + j;
        while (s >= cap) s -= cap;
        control[s] = tag;
        if (s < shape.control_count - cap) control[cap + s] = tag;
        put_entry(s, key, column);
        return;
      }
      do {
        stride += kGroupWidth;
        pos = (pos + stride) & shape.mask;
      } while (pos >= shape.probe_cap);
    }
  }
};

// The table of a small vocabulary, on the calling thread: entries inserted by
// ascending column (ties by key), each straight to its slot, the control bytes
// built in scratch memory and copied after the slots.
void write_table_in_column_order(const VocabularyByColumn& by_column, const ArchiveTableShape& shape,
                                 std::uint8_t* out) {
  const std::uint64_t cap = shape.cap;
  std::vector<std::uint8_t> scratch(shape.control_count, kEmpty);
  std::memset(out, 0, kEntrySize * cap);  // empty slots stay all zero
  const TableBuild table{shape, scratch.data(), out + kEntrySize * (cap - 1)};

  struct Pending {
    std::size_t index;  // in column order
    std::uint64_t hash;
    std::uint64_t home;
  };
  Pending ring[kInsertAhead];
  auto insert = [&](const Pending& item) {
    table.insert(item.hash, item.home, by_column.key(item.index), by_column.column(item.index));
  };
  const Modulo modulo(cap);
  const std::size_t seen = by_column.size();
  for (std::size_t i = 0; i < seen; ++i) {
    const std::uint64_t hash = archive_key_hash(by_column.key(i));
    const std::uint64_t home = modulo(hash);
    platform::prefetch(table.control + home);
    platform::prefetch(table.last_entry - kEntrySize * home);
    Pending& slot = ring[i % kInsertAhead];
    if (i >= kInsertAhead) insert(slot);
    slot = Pending{i, hash, home};
  }
  const std::size_t pending = std::min<std::size_t>(seen, kInsertAhead);
  for (std::size_t k = seen - pending; k < seen; ++k) insert(ring[k % kInsertAhead]);
  std::memcpy(out + kEntrySize * cap, table.control, shape.control_count);
}

// Slots per region of the pooled build (below): a region's control bytes
// (16 KiB) and entries (512 KiB) stay in one core's cache while it fills them.
constexpr std::uint64_t kRegionSlots = std::uint64_t{1} << 14;
// Entries (in column order) per task while they are dealt to their regions.
constexpr std::size_t kDealChunk = std::size_t{1} << 16;

// The table of a large vocabulary, on the worker pool.
//
// The slots are cut into regions of kRegionSlots (the last one shorter), a
// number fixed by the capacity alone. Every entry belongs to the region of its
// home slot, and each region's entries are kept in column order.
//
// Phase 1, one pool task per region, all at once: the task fills its region's
// control bytes with "empty" and its entries with zeros, then inserts its
// entries one by one in column order by the probe rule, as long as every
// 16-byte group that the probe examines lies wholly inside the region (hence
// below cap: no phase-1 probe reads a repeated control byte). An entry whose
// probe would examine any other group is deferred, untouched, to phase 2.
// Phase 2, on the calling thread: the repeated control bytes (cap ..) are set
// from the bytes they repeat, then the deferred entries are inserted in column
// order by the full probe rule, which keeps the repeats in step.
//
// Why the result is a table that plain one-by-one insertion gives: let O be
// the order "region 0's phase-1 entries in column order, then region 1's, ...,
// then the deferred entries in column order", and insert O one entry at a time
// into an empty table. A phase-1 entry of region k reads and writes control
// bytes of region k only, and before it in O the only entries that wrote there
// are region k's own earlier phase-1 entries, in the same order as in the
// task; deferred entries wrote nothing in phase 1. So it meets the very bytes
// it met in its task, probes the same groups and takes the same slot. The
// repeated bytes that O's insertions would have kept up are what phase 2 sets
// before its first insertion, after which both runs insert the same entries in
// the same order into the same table. No task touches another's bytes (nor a
// repeated byte), so phase 1 has no data race.
//
// Why it is the same in every run: regions depend on cap alone, each task is a
// function of its region's entries, and phase 2 of the deferred set; the
// number of threads and the order in which tasks ran play no part.
//
// Entries land in each region's slice of the output from the task that owns
// it, so the output's fresh pages are first touched from every thread at once.
// A region fills to at most its size and its probes leave it after a few dozen
// groups, so crowded regions cost phase 1 a bounded amount per entry; whatever
// crowds out goes to phase 2 like a one-thread build.
void write_table_on_pool(const VocabularyByColumn& by_column, const ArchiveTableShape& shape, std::uint8_t* out) {
  const std::uint64_t cap = shape.cap;
  const std::size_t n = by_column.size();
  const std::size_t regions = static_cast<std::size_t>((cap + kRegionSlots - 1) / kRegionSlots);
  const Modulo modulo(cap);
  auto region_of = [&](std::size_t i) {
    return static_cast<std::size_t>(modulo(archive_key_hash(by_column.key(i))) / kRegionSlots);
  };

  // Deal the entries to their regions, column order kept within each.
  std::unique_ptr<std::uint32_t[]> dealt(new std::uint32_t[n]);  // entry indices, region by region
  const std::vector<std::size_t> region_start =
      distribute_stably(n, regions, kDealChunk, region_of, [&](std::size_t i, std::size_t position) {
        dealt[position] = static_cast<std::uint32_t>(i);
      });

  std::uint8_t* const control = out + kEntrySize * cap;
  const TableBuild table{shape, control, out + kEntrySize * (cap - 1)};
  // A region's deferred entries are moved to the front of its own stretch of
  // `dealt`, which its task has read past by then: no task allocates.
  std::vector<std::size_t> deferred(regions, 0);
  pool::parallel_for(regions, [&](std::size_t r) {
    const std::uint64_t begin = r * kRegionSlots;
    const std::uint64_t end = std::min(cap, begin + kRegionSlots);
    std::memset(control + begin, kEmpty, end - begin);
    std::memset(table.last_entry - kEntrySize * (end - 1), 0, kEntrySize * (end - begin));
    const std::size_t first = region_start[r];
    const std::size_t last = region_start[r + 1];
    for (std::size_t d = first; d < last; ++d) {
      if (d + kInsertAhead < last) by_column.prefetch(dealt[d + kInsertAhead]);
      const std::size_t i = dealt[d];
      const NgramKey key = by_column.key(i);
      const std::uint64_t hash = archive_key_hash(key);
      std::uint64_t pos = modulo(hash);
      std::uint64_t stride = 0;
      for (;;) {
        if (pos < begin || pos + kGroupWidth > end) {
          dealt[first + deferred[r]++] = static_cast<std::uint32_t>(i);
          break;
        }
        const unsigned j = first_empty_in_group(control + pos);
        if (j < kGroupWidth) {
          control[pos + j] = static_cast<std::uint8_t>(hash >> 57);
          table.put_entry(pos + j, key, by_column.column(i));
          break;
        }
        do {
          stride += kGroupWidth;
          pos = (pos + stride) & shape.mask;
        } while (pos >= shape.probe_cap);
      }
    }
  });

  std::memset(control + cap, kEmpty, shape.control_count - cap);
  for (std::uint64_t s = 0; s < shape.control_count - cap; ++s) control[cap + s] = control[s];
  std::vector<std::uint32_t> late;
  for (std::size_t r = 0; r < regions; ++r) {
    late.insert(late.end(), &dealt[region_start[r]], &dealt[region_start[r] + deferred[r]]);
  }
  std::sort(late.begin(), late.end());
  for (const std::uint32_t i : late) {
    const NgramKey key = by_column.key(i);
    const std::uint64_t hash = archive_key_hash(key);
    table.insert(hash, modulo(hash), key, by_column.column(i));
  }
}

// From this many entries the table is built on the worker pool, below it on
// the calling thread, where the pool would cost more than it saves. The two
// builds may place colliding entries differently, so the choice depends on the
// number of entries alone: an archive never depends on the pool's size.
constexpr std::size_t kPooledTableEntries = std::size_t{1} << 17;

// Writes the table at `out`: the slot entries, slot cap - 1 first, then the
// control bytes. The insertion order is a function of the entries alone
// (column order, ties by key, regrouped by region for large tables), so where
// collisions place entries is the same in every process and an archive read
// back writes the same bytes.
void write_table(const Vocabulary& vocab, const ArchiveTableShape& shape, std::uint8_t* out) {
  const VocabularyByColumn by_column(vocab);
  if (by_column.size() >= kPooledTableEntries) {
    write_table_on_pool(by_column, shape, out);
  } else {
    write_table_in_column_order(by_column, shape, out);
  }
}

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::unexpected<Error> archive_error() { return make_error(ErrorKind::Format, std::string(kArchiveReadError)); }

}  // namespace

namespace {

// Archives of millions of entries spend more time in page faults than in
// writing; large buffers are placed on 2 MiB boundaries and the kernel is asked
// for huge pages there, which makes those faults 512 times fewer.
using platform::kHugePage;
constexpr std::size_t kHugePageThreshold = 4 * kHugePage;

}  // namespace

ArchiveBytes::ArchiveBytes(std::size_t size)
    : data_(nullptr, Free(size >= kHugePageThreshold ? kHugePage : kAlignment)), size_(size) {
  const std::size_t alignment = data_.get_deleter().alignment;
  data_.reset(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t{alignment})));
  if (alignment == kHugePage) platform::advise_huge_pages(data_.get(), size);
}

void ArchiveBytes::Free::operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{alignment}); }

ArchiveTableShape archive_table_shape_for_capacity(std::uint64_t cap) {
  const std::uint64_t probe_cap = round_up(cap, kGroupWidth);
  const std::uint64_t control_count = probe_cap + kGroupWidth - 1;
  return ArchiveTableShape{cap, probe_cap, control_count, std::bit_ceil(control_count) - 1};
}

ArchiveTableShape archive_table_shape(std::uint64_t n) {
  return archive_table_shape_for_capacity(std::max(n * 8 / 7, n + 1));
}

Result<ArchiveLayout> archive_layout(std::uint64_t g, std::uint64_t n, std::uint64_t w) {
  // Counts beyond 2^40 give archives far past the 32-bit offsets; refusing them
  // here keeps every product below in range.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
  if (g >= kHuge || n >= kHuge || w >= kHuge) {
    return make_error(ErrorKind::Format, std::string(kArchiveOffsetOutOfRange));
  }
  ArchiveLayout layout{};
  std::uint64_t end = 4 * g;
  if (n >= 1) {
    layout.shape = archive_table_shape(n);
    layout.entries_start = round_up(end, 16);
    layout.table = layout.entries_start + kEntrySize * layout.shape.cap;
    end = layout.table + layout.shape.control_count;
  }
  layout.idf = round_up(end, 4);
  layout.root = layout.idf + 4 * w;
  layout.size = layout.root + kRootSize;
  // Below 2^40 entries of each kind every position fits comfortably in 64 bits.
  const auto root = static_cast<std::int64_t>(layout.root);
  bool fits = fits_i32(0 - root) &&
              fits_i32(static_cast<std::int64_t>(layout.idf) - (root + static_cast<std::int64_t>(kRootIdfOffset)));
  if (n >= 1) {
    fits = fits && fits_i32(static_cast<std::int64_t>(layout.table) - (root + static_cast<std::int64_t>(kRootTableOffset)));
  }
  if (!fits) return make_error(ErrorKind::Format, std::string(kArchiveOffsetOutOfRange));
  return layout;
}

Result<ArchiveLayout> archive_layout(const TfidfVectorizer& vectorizer) {
  return archive_layout(vectorizer.count_vectorizer.params.ngram_range.size(), vectorizer.count_vectorizer.vocab.size(),
                        vectorizer.idf.size());
}

Result<ArchiveBytes> to_archive_bytes(const TfidfVectorizer& vectorizer) {
  auto layout = archive_layout(vectorizer);
  if (!layout) return std::unexpected(std::move(layout.error()));
  ArchiveBytes bytes(layout->size);
  write_archive(vectorizer, *layout, std::span<std::uint8_t>(bytes.data(), bytes.size()));
  return bytes;
}

namespace {

// Weights per pool task when they are copied to the output: large copies are
// spread over the pool, so that the fresh pages they land on are first touched
// from several threads at once.
constexpr std::size_t kWeightsPerTask = std::size_t{1} << 18;

void copy_weights(std::uint8_t* out, const std::vector<float>& idf) {
  if (idf.size() < 2 * kWeightsPerTask) {
    if (!idf.empty()) std::memcpy(out, idf.data(), 4 * idf.size());
    return;
  }
  pool::parallel_ranges(idf.size(), kWeightsPerTask, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out + 4 * begin, idf.data() + begin, 4 * (end - begin));
  });
}

}  // namespace

void write_archive(const TfidfVectorizer& vectorizer, const ArchiveLayout& layout, std::span<std::uint8_t> bytes) {
  const VectorizerParams& params = vectorizer.count_vectorizer.params;
  const Vocabulary& vocab = vectorizer.count_vectorizer.vocab;
  const std::vector<float>& idf = vectorizer.idf;
  const std::uint64_t g = params.ngram_range.size();
  const std::uint64_t n = vocab.size();
  const std::uint64_t w = idf.size();
  std::uint8_t* out = bytes.data();
  for (std::uint64_t i = 0; i < g; ++i) store<std::uint32_t>(out + 4 * i, static_cast<std::uint32_t>(params.ngram_range[i]));
  std::uint64_t end = 4 * g;
  if (n >= 1) {
    std::memset(out + end, 0, layout.entries_start - end);
    write_table(vocab, layout.shape, out + layout.entries_start);
    end = layout.table + layout.shape.control_count;
  }
  std::memset(out + end, 0, layout.idf - end);
  copy_weights(out + layout.idf, idf);

  std::uint8_t* root = out + layout.root;
  const auto relative = [&](std::uint64_t target, std::uint64_t field) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(layout.root + field));
  };
  store<std::int32_t>(root + kRootSizesOffset, relative(0, kRootSizesOffset));
  store<std::uint32_t>(root + kRootSizesCount, static_cast<std::uint32_t>(g));
  store<float>(root + kRootMinDf, params.min_df);
  store<float>(root + kRootMaxDf, params.max_df);
  store<std::uint32_t>(root + kRootSublinear, params.sublinear_tf ? 1u : 0u);  // the flag and 3 fill bytes
  store<std::int32_t>(root + kRootTableOffset, n >= 1 ? relative(layout.table, kRootTableOffset) : kAbsentTableOffset);
  store<std::uint32_t>(root + kRootEntryCount, static_cast<std::uint32_t>(n));
  store<std::uint32_t>(root + kRootCapacity, static_cast<std::uint32_t>(layout.shape.cap));
  store<std::int32_t>(root + kRootIdfOffset, relative(layout.idf, kRootIdfOffset));
  store<std::uint32_t>(root + kRootIdfCount, static_cast<std::uint32_t>(w));
}

namespace {

// The full slots among slots 0..cap-1, counted block by block on the pool.
class FullSlots {
 public:
  FullSlots(const std::uint8_t* control, std::uint64_t cap)
      : control_(control), cap_(cap), offset_(static_cast<std::size_t>((cap + kBlock - 1) / kBlock) + 1, 0) {
    for_each_block([&](std::size_t b) {
      std::uint64_t count = 0;
      for (std::uint64_t s = b * kBlock; s < block_end(b); ++s) count += is_full(control_[s]) ? 1 : 0;
      offset_[b + 1] = count;
    });
    for (std::size_t b = 0; b < blocks(); ++b) offset_[b + 1] += offset_[b];
  }

  std::uint64_t count() const { return offset_.back(); }

  // The indices of the first min(n, count()) full slots, ascending (a slot
  // index fits 32 bits: an archive of 32-byte slots stays below 2^31 + 40
  // bytes); each block writes its own from its offset, on the pool, into
  // memory nobody cleared first.
  std::unique_ptr<std::uint32_t[]> first(std::uint64_t n) const {
    const std::uint64_t size = std::min(n, count());
    auto full = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(size));
    for_each_block([&](std::size_t b) {
      std::uint64_t at = offset_[b];
      for (std::uint64_t s = b * kBlock; s < block_end(b) && at < size; ++s) {
        if (is_full(control_[s])) full[at++] = static_cast<std::uint32_t>(s);
      }
    });
    return full;
  }

 private:
  static constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  std::size_t blocks() const { return offset_.size() - 1; }
  std::uint64_t block_end(std::size_t b) const { return std::min(cap_, (b + 1) * kBlock); }
  // Small tables (one block) are walked here: the pool would cost more.
  template <class F>
  void for_each_block(F&& f) const {
    if (blocks() == 1)
      f(0);
    else
      pool::parallel_for(blocks(), f);
  }

  const std::uint8_t* control_;
  std::uint64_t cap_;
  std::vector<std::uint64_t> offset_;  // full slots before each block
};

// The w weights stored at `at`, copied once into memory nobody cleared first.
std::vector<float> read_weights(const std::uint8_t* at, std::size_t w) {
  // A pointer-like walk over the stored floats, which may lie at any alignment.
  struct Stored {
    using iterator_category = std::forward_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = float;
    const std::uint8_t* p;
    float operator*() const { return load<float>(p); }
    Stored& operator++() { p += 4; return *this; }
    Stored operator++(int) { Stored before = *this; p += 4; return before; }
    bool operator==(const Stored& other) const { return p == other.p; }
  };
  return std::vector<float>(Stored{at}, Stored{at + 4 * w});
}

// The vocabulary from the first n full slots, in slot order: a key that occurs
// again takes the later slot's column.
Vocabulary rebuild_vocabulary(const std::uint8_t* control, const FullSlots& slots, std::uint64_t n) {
  const std::unique_ptr<std::uint32_t[]> full = slots.first(n);
  // Slot s's entry lies at control - 32 (s + 1).
  return Vocabulary::from_entries(static_cast<std::size_t>(std::min(n, slots.count())), [&](std::size_t i) {
    const std::uint8_t* entry = control - kEntrySize * (std::uint64_t{full[i]} + 1);
    return Vocabulary::value_type{load<NgramKey>(entry), load<std::uint32_t>(entry + 16)};
  });
}

}  // namespace

Result<TfidfVectorizer> from_archive_bytes(std::span<const std::uint8_t> input) {
  if (input.size() < kRootSize || (input.size() - kRootSize) % 4 != 0) return archive_error();
  // The root holds 32-bit offsets: anything larger than this cannot be an archive
  // that passes the checks below, but the arithmetic stays exact regardless.
  // Every field is read with memcpy, so the bytes are read where they lie, at any
  // alignment, rather than copied to an aligned buffer first (a copy the size of
  // the archive).
  const std::uint8_t* bytes = input.data();
  const std::int64_t size = static_cast<std::int64_t>(input.size());
  const std::int64_t r = size - static_cast<std::int64_t>(kRootSize);
  const std::uint8_t* root = bytes + r;

  // n-gram sizes
  const std::int64_t p = r + load<std::int32_t>(root + kRootSizesOffset);
  const std::int64_t g = load<std::uint32_t>(root + kRootSizesCount);
  if (p < 0 || p % 4 != 0 || p + 4 * g > r) return archive_error();
  std::int64_t end = p + 4 * g;

  const std::uint8_t sublinear = root[kRootSublinear];
  if (sublinear > 1) return archive_error();

  // vocabulary table
  const std::int64_t n = load<std::uint32_t>(root + kRootEntryCount);
  const std::int64_t cap = load<std::uint32_t>(root + kRootCapacity);
  std::int64_t t = 0;
  std::optional<FullSlots> full_slots;
  if (n != 0 || cap != 0) {
    if (n >= cap) return archive_error();
    t = r + static_cast<std::int64_t>(kRootTableOffset) + load<std::int32_t>(root + kRootTableOffset);
    const std::int64_t e = t - static_cast<std::int64_t>(kEntrySize) * cap;
    const std::int64_t control_count =
        static_cast<std::int64_t>(archive_table_shape_for_capacity(static_cast<std::uint64_t>(cap)).control_count);
    if (e < end || e % 16 != 0 || t + control_count > r) return archive_error();
    const std::uint8_t* control = bytes + t;
    full_slots.emplace(control, static_cast<std::uint64_t>(cap));
    if (full_slots->count() < static_cast<std::uint64_t>(n)) return archive_error();
    const std::int64_t repeated_end = std::min(2 * cap, control_count);
    for (std::int64_t i = cap; i < repeated_end; ++i) {
      if (control[i] != control[i - cap]) return archive_error();
    }
    end = t + control_count;
  }

  // IDF weights
  const std::int64_t q = r + static_cast<std::int64_t>(kRootIdfOffset) + load<std::int32_t>(root + kRootIdfOffset);
  const std::int64_t w = load<std::uint32_t>(root + kRootIdfCount);
  if (q < end || q % 4 != 0 || q + 4 * w > r) return archive_error();

  TfidfVectorizer vectorizer;
  VectorizerParams& params = vectorizer.count_vectorizer.params;
  params.ngram_range.resize(static_cast<std::size_t>(g));
  for (std::int64_t i = 0; i < g; ++i) params.ngram_range[i] = load<std::uint32_t>(bytes + p + 4 * i);
  params.min_df = load<float>(root + kRootMinDf);
  params.max_df = load<float>(root + kRootMaxDf);
  params.sublinear_tf = sublinear == 1;
  if (n != 0 || cap != 0) {
    vectorizer.count_vectorizer.vocab =
        rebuild_vocabulary(bytes + t, *full_slots, static_cast<std::uint64_t>(n));
  }
  vectorizer.idf = read_weights(bytes + q, static_cast<std::size_t>(w));
  return vectorizer;
}

}  // namespace vornik::pre_processor
