// sample_sort: sorts items with distinct keys ascending on the worker pool.
//
// Splitters drawn from an even sample cut the key range into buckets, items are
// scattered to their buckets block by block, then every bucket is sorted by
// itself. The keys must be distinct, so the order is unique and any correct
// sort gives it: the result does not depend on the number of threads. Small
// inputs, and a pool of one thread, sort on the calling thread.
//
// Needs one extra array of the items' size while it scatters. `key(item)`
// returns something ordered by `<`; the call blocks until the sort is done.
//
// sort_short_or_long: one thread's sort of [first, last) by `less`; ranges of
// up to 20 items (a CSR row, a shard's few kept keys) by insertion, which does
// fewer compares and no recursion there, longer ones by std::sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/worker_pool.h"

namespace vornik::pre_processor {

template <class It, class Less>
void sort_short_or_long(It first, It last, Less less) {
  constexpr std::ptrdiff_t kInsertionSortLimit = 20;
  if (last - first > kInsertionSortLimit) {
    std::sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i)
    for (It j = i; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
}

template <class T, class Key>
void sample_sort(std::vector<T>& items, Key key) {
  constexpr std::size_t kSequentialLimit = 1 << 16;
  constexpr std::size_t kBlock = 1 << 16;
  constexpr std::size_t kOversampling = 64;
  auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
  const std::size_t n = items.size();
  if (n <= kSequentialLimit || pool::size() == 1) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const std::size_t buckets = 4 * pool::size();
  using K = decltype(key(items[0]));
  std::vector<K> sample;
  const std::size_t sample_size = kOversampling * buckets;
  sample.reserve(sample_size);
  for (std::size_t i = 0; i < sample_size; ++i) sample.push_back(key(items[i * (n / sample_size)]));
  std::sort(sample.begin(), sample.end());
  std::vector<K> splitters;  // bucket b holds keys in [splitters[b - 1], splitters[b])
  for (std::size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * kOversampling]);
  auto bucket_of = [&](const T& item) {
    return static_cast<std::size_t>(std::upper_bound(splitters.begin(), splitters.end(), key(item)) -
                                    splitters.begin());
  };
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // counts[block * buckets + bucket], turned into write positions below.
  std::vector<std::size_t> counts(blocks * buckets, 0);
  pool::parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t end = std::min(n, (blk + 1) * kBlock);
    for (std::size_t i = blk * kBlock; i < end; ++i) ++counts[blk * buckets + bucket_of(items[i])];
  });
  std::vector<std::size_t> bucket_start(buckets + 1, 0);
  std::size_t offset = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = offset;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t c = counts[blk * buckets + b];
      counts[blk * buckets + b] = offset;
      offset += c;
    }
  }
  bucket_start[buckets] = offset;
  std::vector<T> out(n);
  pool::parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t end = std::min(n, (blk + 1) * kBlock);
    std::size_t* position = &counts[blk * buckets];
    for (std::size_t i = blk * kBlock; i < end; ++i) out[position[bucket_of(items[i])]++] = items[i];
  });
  std::vector<T>().swap(items);  // the scattered copy is complete
  pool::parallel_for(buckets, [&](std::size_t b) {
    std::sort(out.begin() + bucket_start[b], out.begin() + bucket_start[b + 1], less);
  });
  items.swap(out);
}

}  // namespace vornik::pre_processor
