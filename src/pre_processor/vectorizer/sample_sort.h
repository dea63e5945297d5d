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
// distribute_stably: the scatter step of such sorts on its own. Items 0..n-1
// go to buckets 0..buckets-1 (bucket_of(i)); each block of `block` items is
// counted per bucket on the pool, the counts become write positions (bucket by
// bucket, block by block), and place(i, position) is called for every item
// from the pool, so a bucket's items keep their order. Returns where each
// bucket starts, and the end (buckets + 1 values).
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

template <class BucketOf, class Place>
std::vector<std::size_t> distribute_stably(std::size_t n, std::size_t buckets, std::size_t block,
                                           const BucketOf& bucket_of, const Place& place) {
  const std::size_t blocks = (n + block - 1) / block;
  std::vector<std::size_t> positions(blocks * buckets, 0);  // [block * buckets + bucket]
  pool::parallel_for(blocks, [&](std::size_t blk) {
    std::size_t* count = &positions[blk * buckets];
    for (std::size_t i = blk * block, end = std::min(n, (blk + 1) * block); i < end; ++i) ++count[bucket_of(i)];
  });
  std::vector<std::size_t> start(buckets + 1, 0);
  std::size_t offset = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    start[b] = offset;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t count = positions[blk * buckets + b];
      positions[blk * buckets + b] = offset;
      offset += count;
    }
  }
  start[buckets] = offset;
  pool::parallel_for(blocks, [&](std::size_t blk) {
    std::size_t* position = &positions[blk * buckets];
    for (std::size_t i = blk * block, end = std::min(n, (blk + 1) * block); i < end; ++i)
      place(i, position[bucket_of(i)]++);
  });
  return start;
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
  std::vector<T> out(n);
  const std::vector<std::size_t> bucket_start = distribute_stably(
      n, buckets, kBlock, [&](std::size_t i) { return bucket_of(items[i]); },
      [&](std::size_t i, std::size_t position) { out[position] = items[i]; });
  std::vector<T>().swap(items);  // the scattered copy is complete
  pool::parallel_for(buckets, [&](std::size_t b) {
    std::sort(out.begin() + bucket_start[b], out.begin() + bucket_start[b + 1], less);
  });
  items.swap(out);
}

}  // namespace vornik::pre_processor
