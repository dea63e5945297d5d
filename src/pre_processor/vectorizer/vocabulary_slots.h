// Walks a Vocabulary in pieces that several threads can take at once.
//
// The map's table has vocabulary_slot_count(vocab) slot positions;
// for_each_in_slots(vocab, begin, end, f) calls f(key, column) for every entry
// whose slot lies in [begin, end), in slot order. Disjoint ranges visit
// disjoint entries and together the ranges [0, count) visit every entry once,
// so a walk can be cut into ranges and run on the worker pool. Linear in the
// range's length; reads only; thread-safe while nobody changes the map.
#pragma once

#include <cstddef>
#include <utility>

#include "vectorizer/count_vectorizer.h"

namespace vornik::pre_processor {

inline std::size_t vocabulary_slot_count(const Vocabulary& vocab) { return vocab.slot_count(); }

template <class F>
void for_each_in_slots(const Vocabulary& vocab, std::size_t begin, std::size_t end, F&& f) {
  vocab.for_each_in_slots(begin, end, std::forward<F>(f));
}

}  // namespace vornik::pre_processor
