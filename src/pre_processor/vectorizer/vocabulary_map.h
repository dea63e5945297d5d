// Vocabulary: the map from n-gram key to column of a fitted vectorizer.
//
// A hash map of its own rather than a general-purpose one because loading a
// saved vectorizer is mostly the time it takes to fill this map (millions of
// entries, each insert a wait on memory): large maps are filled on the worker
// pool, all threads inserting at once.
//
// Layout: open addressing with linear probing. One control byte per slot
// (0: empty; else 0x80 | 7 bits of the key's hash) and a parallel array of
// (key, column) slots; lookups compare 16 control bytes at a time and touch a
// slot only when its control byte matches. Keys are never removed, so a key
// lies after its home slot with no empty slot between: a probe ends at the
// first group that holds an empty slot. At most 3/4 of the slots are full, and
// the capacity is any multiple of 16, so a loaded map takes little more room
// than that.
// Each map hashes with a seed of its own (see NgramKeyHash), so keys chosen to
// collide cannot slow it down.
//
// Iteration order is the slot order: arbitrary, as for any hash map.
// Thread safety: const members may be called from any number of threads;
// nothing else may run concurrently with a non-const member.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

#include "ngrams.h"
#include "support/platform.h"

namespace vornik::pre_processor {

class Vocabulary {
 public:
  using value_type = std::pair<NgramKey, std::size_t>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Vocabulary::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;

    const_iterator() = default;
    reference operator*() const { return map_->slots_[at_]; }
    pointer operator->() const { return &map_->slots_[at_]; }
    const_iterator& operator++() {
      at_ = map_->next_full(at_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class Vocabulary;
    const_iterator(const Vocabulary* map, std::size_t at) : map_(map), at_(at) {}
    const Vocabulary* map_ = nullptr;
    std::size_t at_ = 0;  // a full slot, or the capacity for the end
  };
  using iterator = const_iterator;

  Vocabulary();
  // Later entries replace the columns of earlier ones with the same key.
  Vocabulary(std::initializer_list<value_type> entries);
  Vocabulary(const Vocabulary& other);
  Vocabulary(Vocabulary&& other) noexcept;
  Vocabulary& operator=(const Vocabulary& other);
  Vocabulary& operator=(Vocabulary&& other) noexcept;
  ~Vocabulary();

  // A map of `count` entries, entry(i) giving the i-th (key, column) pair; a
  // key given again takes the later column, exactly as inserting the entries
  // one after another with insert_or_assign. Large counts are inserted on the
  // worker pool. `entry` is called from pool threads, any number of times per
  // index.
  template <class Entry>
  static Vocabulary from_entries(std::size_t count, const Entry& entry) {
    Vocabulary map;
    map.fill(count, &entry, [](const void* context, std::size_t i) -> value_type {
      return (*static_cast<const Entry*>(context))(i);
    });
    return map;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Makes room for n entries in all, so that inserting them allocates nothing.
  void reserve(std::size_t n);

  // Inserts (key, column) unless the key is present: the key's entry, and
  // whether it was inserted.
  std::pair<const_iterator, bool> emplace(NgramKey key, std::size_t column);
  // Inserts (key, column), or sets the column of a present key.
  void insert_or_assign(NgramKey key, std::size_t column);

  const_iterator begin() const { return const_iterator(this, next_full(0)); }
  const_iterator end() const { return const_iterator(this, capacity_); }
  const_iterator find(NgramKey key) const { return const_iterator(this, find_slot(key)); }
  bool contains(NgramKey key) const { return find_slot(key) != capacity_; }
  // The column of a present key; throws std::out_of_range otherwise.
  std::size_t at(NgramKey key) const;

  // Requests the memory that find(key) will read first.
  void prefetch(NgramKey key) const {
    if (capacity_ != 0) prefetch_hashed(hash_(key));
  }

  // Walking the map in pieces, for several threads at once: the map has
  // slot_count() slot positions, and for_each_in_slots(begin, end, f) calls
  // f(key, column) for every entry whose slot lies in [begin, end), in slot
  // order. Disjoint ranges visit disjoint entries; [0, slot_count()) visits
  // every entry once.
  std::size_t slot_count() const { return capacity_; }
  template <class F>
  void for_each_in_slots(std::size_t begin, std::size_t end, F&& f) const {
    // Eight control bytes at a time, the full ones (top bit set) picked out of
    // a mask: a branch per slot would be mispredicted about every other slot.
    // Eight bytes from any slot stay inside the control array's tail.
    static_assert(std::endian::native == std::endian::little, "byte i of a word is its i-th lowest byte");
    constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
    end = end < capacity_ ? end : capacity_;
    for (std::size_t base = begin; base < end; base += 8) {
      std::uint64_t word;
      std::memcpy(&word, control_ + base, 8);
      std::uint64_t full = word & kTopBits;
      if (end - base < 8) full &= (std::uint64_t{1} << (8 * (end - base))) - 1;
      while (full != 0) {
        const std::size_t s = base + static_cast<std::size_t>(std::countr_zero(full)) / 8;
        full &= full - 1;
        f(slots_[s].first, slots_[s].second);
      }
    }
  }

  // Same entries, whatever the capacities and slot order.
  friend bool operator==(const Vocabulary& a, const Vocabulary& b);

 private:
  using Slot = value_type;  // (key, column)
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kBusy = 1;  // claimed by an inserting thread, not yet written

  static std::uint8_t tag_of(std::size_t hash) { return static_cast<std::uint8_t>(0x80 | (hash & 0x7F)); }
  // The hash mixed once more, scaled to [0, capacity) by a multiplication.
  std::size_t home_of(std::size_t hash) const {
    const std::uint64_t mixed = static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>((static_cast<NgramKey>(mixed) * capacity_) >> 64);
  }
  std::size_t next_slot(std::size_t pos) const { return pos + 1 == capacity_ ? 0 : pos + 1; }
  void prefetch_hashed(std::size_t hash) const {
    const std::size_t home = home_of(hash);
    platform::prefetch(control_ + home);
    platform::prefetch(slots_ + home);
  }

  // The slot holding key, or capacity_ when absent.
  std::size_t find_slot(NgramKey key) const;
  // The first full slot at or after `at`, or capacity_.
  std::size_t next_full(std::size_t at) const;
  // Inserts into a table with room; returns the key's slot and whether it was new.
  std::pair<std::size_t, bool> insert_slot(NgramKey key, std::size_t column) {
    return insert_hashed(key, column, hash_(key));
  }
  std::pair<std::size_t, bool> insert_hashed(NgramKey key, std::size_t column, std::size_t hash);
  // Inserts from several threads at once; false when the key was already
  // present (nothing is written then).
  bool insert_concurrent(NgramKey key, std::size_t column, std::size_t hash);
  void grow_for(std::size_t entries);
  void rehash(std::size_t capacity);
  void allocate(std::size_t capacity);
  void release();

  using EntryFn = value_type (*)(const void*, std::size_t);
  void fill(std::size_t count, const void* context, EntryFn entry);
  bool fill_parallel(std::size_t count, const void* context, EntryFn entry);
  // Calls insert(key, column, hash) for entries [begin, end) in order, each
  // read and hashed once, a few entries ahead of its insert so that its
  // slots are requested by then.
  template <class Insert>
  void insert_range(std::size_t begin, std::size_t end, const void* context, EntryFn entry, Insert&& insert) const;

  NgramKeyHash hash_;
  std::uint8_t* control_ = nullptr;  // capacity_ + 16 bytes (the tail stays empty)
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a multiple of 16
  std::size_t size_ = 0;
};

}  // namespace vornik::pre_processor
