// Walks a Vocabulary in pieces that several threads can take at once.
//
// The map's table has vocabulary_slot_count(vocab) slot positions;
// for_each_in_slots(vocab, begin, end, f) calls f(key, column) for every entry
// whose slot lies in [begin, end), in slot order. Disjoint ranges visit
// disjoint entries and together the ranges [0, count) visit every entry once,
// so a walk can be cut into ranges and run on the worker pool. Linear in the
// range's length; reads only; thread-safe while nobody changes the map.
//
// Abseil's iterators can only start at the first entry, and stepping them
// costs about as much as reading every entry (6 to 7 ns per entry of a table
// of millions, most of it mispredicted branches), so a serial pass to find cut
// points would cost as much as the walk itself. Instead the table's control
// bytes and slot array are read through the friend hook that Abseil declares
// for its own debugging helpers (HashtableDebugAccess, every specialization of
// which is a friend of raw_hash_set). That layout is the one of the Abseil
// release that the build pins (the 20220623 series); with any other release
// the count is 1 for a non-empty map and the one range walks the map with its
// iterators: the same entries, on one thread.
#pragma once

#include <absl/base/config.h>
#include <absl/container/internal/hashtable_debug_hooks.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vectorizer/count_vectorizer.h"

#if defined(ABSL_LTS_RELEASE_VERSION) && ABSL_LTS_RELEASE_VERSION == 20220623
#define VORNIK_VOCABULARY_SLOT_WALK 1
#else
#define VORNIK_VOCABULARY_SLOT_WALK 0
#endif

namespace vornik::pre_processor::detail {
// Selects this file's specialization of Abseil's debugging hook.
struct VocabularySlotWalk {};
}  // namespace vornik::pre_processor::detail

#if VORNIK_VOCABULARY_SLOT_WALK
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace container_internal {
namespace hashtable_debug_internal {

template <class Set>
struct HashtableDebugAccess<Set, vornik::pre_processor::detail::VocabularySlotWalk> {
  static std::size_t capacity(const Set& set) { return set.capacity_; }

  // Control bytes are read eight at a time (a full slot's byte has its top bit
  // clear) and the full ones picked out of a bit mask: at the half-full load of
  // a large table a branch per slot would be mispredicted every other time.
  // Eight bytes from any slot below capacity stay inside the control array,
  // which runs on for 16 bytes past it.
  template <class F>
  static void for_each(const Set& set, std::size_t begin, std::size_t end, F& f) {
    static_assert(std::endian::native == std::endian::little, "byte i of a word is its i-th lowest byte");
    constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
    const auto* control = reinterpret_cast<const unsigned char*>(set.ctrl_);
    for (std::size_t base = begin; base < end; base += 8) {
      std::uint64_t word;
      std::memcpy(&word, control + base, 8);
      std::uint64_t full = ~word & kTopBits;
      if (end - base < 8) full &= (std::uint64_t{1} << (8 * (end - base))) - 1;
      while (full != 0) {
        const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(full)) / 8;
        full &= full - 1;
        const auto& entry = Set::PolicyTraits::element(set.slots_ + i);
        f(entry.first, entry.second);
      }
    }
  }
};

}  // namespace hashtable_debug_internal
}  // namespace container_internal
ABSL_NAMESPACE_END
}  // namespace absl
#endif

namespace vornik::pre_processor {

namespace detail {
using VocabularyTable = Vocabulary::raw_hash_set;
#if VORNIK_VOCABULARY_SLOT_WALK
using VocabularyTableAccess =
    absl::container_internal::hashtable_debug_internal::HashtableDebugAccess<VocabularyTable, VocabularySlotWalk>;
#endif
}  // namespace detail

inline std::size_t vocabulary_slot_count(const Vocabulary& vocab) {
  if (vocab.empty()) return 0;
#if VORNIK_VOCABULARY_SLOT_WALK
  return detail::VocabularyTableAccess::capacity(static_cast<const detail::VocabularyTable&>(vocab));
#else
  return 1;
#endif
}

template <class F>
void for_each_in_slots(const Vocabulary& vocab, std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end || vocab.empty()) return;
#if VORNIK_VOCABULARY_SLOT_WALK
  detail::VocabularyTableAccess::for_each(static_cast<const detail::VocabularyTable&>(vocab), begin, end, f);
#else
  for (const auto& [key, column] : vocab) f(key, column);
#endif
}

}  // namespace vornik::pre_processor
