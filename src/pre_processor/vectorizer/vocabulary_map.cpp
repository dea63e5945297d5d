#include "vectorizer/vocabulary_map.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "support/platform.h"
#include "support/simd.h"
#include "support/worker_pool.h"

namespace vornik::pre_processor {
namespace {

constexpr std::size_t kGroup = simd::kWidth;
constexpr std::size_t kMinCapacity = 16;
// From this many entries on, a map is filled on the pool.
constexpr std::size_t kParallelFill = 1 << 16;
// Entries one pool task inserts.
constexpr std::size_t kFillGrain = 1 << 14;
// Inserts request the slots of the entry this far ahead.
constexpr std::size_t kAhead = 16;

// The smallest capacity that keeps n entries at most 3/4 full.
std::size_t capacity_for(std::size_t n) {
  const std::size_t slots = n + (n + 2) / 3;
  return std::max(kMinCapacity, (slots + kGroup - 1) / kGroup * kGroup);
}

// Most entries a table of this capacity holds.
std::size_t max_entries(std::size_t capacity) { return capacity - capacity / 4; }

// Lets a spinning thread yield the core's resources for a moment.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Bit mask of the first `lanes` lanes of a simd::mask_bits result.
std::uint64_t lanes_mask(std::size_t lanes) {
  const std::size_t bits = lanes * simd::kMaskBitsPerLane;
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

std::size_t first_lane(std::uint64_t bits) { return static_cast<std::size_t>(std::countr_zero(bits)) / simd::kMaskBitsPerLane; }

// Clears the lowest lane set in bits.
std::uint64_t drop_first_lane(std::uint64_t bits) {
  const std::size_t through = (first_lane(bits) + 1) * simd::kMaskBitsPerLane;
  return through >= 64 ? 0 : bits & ~((std::uint64_t{1} << through) - 1);
}

}  // namespace

Vocabulary::Vocabulary() = default;

Vocabulary::Vocabulary(std::initializer_list<value_type> entries) {
  reserve(entries.size());
  for (const auto& [key, column] : entries) insert_or_assign(key, column);
}

Vocabulary::Vocabulary(const Vocabulary& other) : hash_(other.hash_) {
  if (other.capacity_ == 0) return;
  allocate(other.capacity_);
  std::memcpy(control_, other.control_, capacity_);
  for (std::size_t s = 0; s < capacity_; ++s)
    if (control_[s] != kEmpty) new (&slots_[s]) Slot(other.slots_[s]);
  size_ = other.size_;
}

Vocabulary::Vocabulary(Vocabulary&& other) noexcept
    : hash_(other.hash_),
      control_(std::exchange(other.control_, nullptr)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Vocabulary& Vocabulary::operator=(const Vocabulary& other) {
  if (this != &other) *this = Vocabulary(other);
  return *this;
}

Vocabulary& Vocabulary::operator=(Vocabulary&& other) noexcept {
  if (this != &other) {
    release();
    hash_ = other.hash_;
    control_ = std::exchange(other.control_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Vocabulary::~Vocabulary() { release(); }

void Vocabulary::release() {
  if (control_ != nullptr) {
    ::operator delete(control_, std::align_val_t{64});
    ::operator delete(slots_, std::align_val_t{64});
  }
  control_ = nullptr;
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

void Vocabulary::allocate(std::size_t capacity) {
  // Slots are written only when claimed and read only when full, so they
  // need no initialisation; the control bytes start empty. Large tables go on
  // huge pages: they are filled at random positions at once.
  if (capacity > (SIZE_MAX - kGroup) / sizeof(Slot)) throw std::bad_alloc();
  auto* control = static_cast<std::uint8_t*>(::operator new(capacity + kGroup, std::align_val_t{64}));
  Slot* slots;
  try {
    slots = static_cast<Slot*>(::operator new(capacity * sizeof(Slot), std::align_val_t{64}));
  } catch (...) {
    ::operator delete(control, std::align_val_t{64});
    throw;
  }
  if (capacity * sizeof(Slot) >= (std::size_t{4} << 20)) {
    platform::advise_huge_pages(slots, capacity * sizeof(Slot));
    platform::advise_huge_pages(control, capacity + kGroup);
  }
  std::memset(control, kEmpty, capacity + kGroup);
  control_ = control;
  slots_ = slots;
  capacity_ = capacity;
  size_ = 0;
}

void Vocabulary::reserve(std::size_t n) {
  if (n == 0) return;
  if (capacity_ == 0 || n > max_entries(capacity_)) rehash(capacity_for(std::max(n, size_)));
}

void Vocabulary::grow_for(std::size_t entries) {
  // Doubling keeps a run of single inserts linear.
  if (capacity_ == 0 || entries > max_entries(capacity_))
    rehash(std::max(capacity_for(entries), 2 * capacity_));
}

void Vocabulary::rehash(std::size_t capacity) {
  Vocabulary bigger;
  bigger.hash_ = hash_;
  bigger.allocate(capacity);
  for (std::size_t s = next_full(0); s < capacity_; s = next_full(s + 1))
    bigger.insert_slot(slots_[s].first, slots_[s].second);
  *this = std::move(bigger);
}

std::size_t Vocabulary::next_full(std::size_t at) const {
  while (at < capacity_ && control_[at] == kEmpty) ++at;
  return at;
}

std::size_t Vocabulary::find_slot(NgramKey key) const {
  if (capacity_ == 0) return capacity_;
  const std::size_t hash = hash_(key);
  const simd::Block tag = simd::splat(tag_of(hash));
  const simd::Block empty = simd::splat(kEmpty);
  std::size_t pos = home_of(hash);
  for (;;) {
    // A group never reaches past the last slot: the probe goes on at slot 0.
    const std::size_t lanes = std::min(kGroup, capacity_ - pos);
    const simd::Block group = simd::load(control_ + pos);
    const std::uint64_t valid = lanes_mask(lanes);
    for (std::uint64_t m = simd::mask_bits(group == tag) & valid; m != 0; m = drop_first_lane(m)) {
      const std::size_t s = pos + first_lane(m);
      if (slots_[s].first == key) return s;
    }
    if ((simd::mask_bits(group == empty) & valid) != 0) return capacity_;
    pos += lanes;
    if (pos == capacity_) pos = 0;
  }
}

std::pair<std::size_t, bool> Vocabulary::insert_hashed(NgramKey key, std::size_t column, std::size_t hash) {
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t pos = home_of(hash);; pos = next_slot(pos)) {
    const std::uint8_t c = control_[pos];
    if (c == kEmpty) {
      control_[pos] = tag;
      new (&slots_[pos]) Slot(key, column);
      ++size_;
      return {pos, true};
    }
    if (c == tag && slots_[pos].first == key) return {pos, false};
  }
}

std::pair<Vocabulary::const_iterator, bool> Vocabulary::emplace(NgramKey key, std::size_t column) {
  grow_for(size_ + 1);
  const auto [slot, inserted] = insert_slot(key, column);
  return {const_iterator(this, slot), inserted};
}

void Vocabulary::insert_or_assign(NgramKey key, std::size_t column) {
  grow_for(size_ + 1);
  const auto [slot, inserted] = insert_slot(key, column);
  if (!inserted) slots_[slot].second = column;
}

std::size_t Vocabulary::at(NgramKey key) const {
  const std::size_t s = find_slot(key);
  if (s == capacity_) throw std::out_of_range("n-gram key not in the vocabulary");
  return slots_[s].second;
}

// Pool threads claim a slot by moving its control byte from empty to busy,
// write the slot, then publish it with its tag (release); a thread that meets
// a busy slot waits for its tag before comparing keys, so every key is
// compared with every key inserted before it on its probe path, as in a
// sequential insert. Two threads inserting one key therefore meet: the second
// sees the first's slot and reports the key present.
bool Vocabulary::insert_concurrent(NgramKey key, std::size_t column, std::size_t hash) {
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t pos = home_of(hash);; pos = next_slot(pos)) {
    std::atomic_ref<std::uint8_t> control(control_[pos]);
    std::uint8_t c = control.load(std::memory_order_acquire);
    for (;;) {
      if (c == kEmpty) {
        if (control.compare_exchange_weak(c, kBusy, std::memory_order_acquire, std::memory_order_acquire)) {
          new (&slots_[pos]) Slot(key, column);
          control.store(tag, std::memory_order_release);
          return true;
        }
        continue;  // c holds the new value
      }
      if (c != kBusy) break;
      cpu_relax();
      c = control.load(std::memory_order_acquire);
    }
    if (c == tag && slots_[pos].first == key) return false;
  }
}

template <class Insert>
void Vocabulary::insert_range(std::size_t begin, std::size_t end, const void* context, EntryFn entry,
                              Insert&& insert) const {
  struct Ahead {
    value_type entry;
    std::size_t hash;
  };
  Ahead ring[kAhead];
  auto read = [&](std::size_t i) {
    Ahead& a = ring[i % kAhead];
    a.entry = entry(context, i);
    a.hash = hash_(a.entry.first);
    prefetch_hashed(a.hash);
  };
  for (std::size_t i = begin; i < end && i < begin + kAhead; ++i) read(i);
  for (std::size_t i = begin; i < end; ++i) {
    const Ahead now = ring[i % kAhead];
    if (i + kAhead < end) read(i + kAhead);
    if (!insert(now.entry.first, now.entry.second, now.hash)) return;
  }
}

bool Vocabulary::fill_parallel(std::size_t count, const void* context, EntryFn entry) {
  std::atomic<bool> repeated{false};
  std::atomic<std::size_t> inserted{0};
  pool::parallel_ranges(count, kFillGrain, [&](std::size_t begin, std::size_t end) {
    if (repeated.load(std::memory_order_relaxed)) return;
    std::size_t mine = 0;
    insert_range(begin, end, context, entry, [&](NgramKey key, std::size_t column, std::size_t hash) {
      if (!insert_concurrent(key, column, hash)) {
        repeated.store(true, std::memory_order_relaxed);
        return false;
      }
      ++mine;
      return true;
    });
    inserted.fetch_add(mine, std::memory_order_relaxed);
  });
  size_ = inserted.load();
  return !repeated.load();
}

void Vocabulary::fill(std::size_t count, const void* context, EntryFn entry) {
  release();
  if (count == 0) return;
  allocate(capacity_for(count));
  if (count >= kParallelFill && pool::size() > 1) {
    if (fill_parallel(count, context, entry)) return;
    // A key given twice: which column wins depends on the order of the
    // inserts, so the entries are inserted again one after another.
    std::memset(control_, kEmpty, capacity_);
    size_ = 0;
  }
  insert_range(0, count, context, entry, [&](NgramKey key, std::size_t column, std::size_t hash) {
    const auto [slot, inserted] = insert_hashed(key, column, hash);
    if (!inserted) slots_[slot].second = column;
    return true;
  });
}

bool operator==(const Vocabulary& a, const Vocabulary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, column] : a) {
    const auto it = b.find(key);
    if (it == b.end() || it->second != column) return false;
  }
  return true;
}

}  // namespace vornik::pre_processor
