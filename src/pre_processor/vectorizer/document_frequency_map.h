// DocumentFrequencyMap: for each n-gram key, the number of documents that
// contain it. A ShardedMap (one reader-writer lock per shard, per-map random hash
// keys, shard count from the CPU count), so pool threads may update it at once.
// Its iteration order is arbitrary; every consumer sums or sorts.
#pragma once

#include <cstdint>

#include "ngrams.h"
#include "support/sharded_map.h"

namespace vornik::pre_processor {

using DocumentFrequencyMap = ShardedMap<NgramKey, std::uint64_t>;

}  // namespace vornik::pre_processor
