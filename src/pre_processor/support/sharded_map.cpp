/*
 * Picks the process's shard count once, and derives each map's hash keys from a random process
 * seed and a call counter.
 */
#include "support/sharded_map.h"

#include <atomic>
#include <random>
#include <thread>

#include "support/platform.h"

namespace vornik::pre_processor {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t default_shard_count() {
  static const std::size_t count = [] {
    const std::size_t cpus = platform::available_cpus();
    const std::size_t want = cpus == 0 ? 4 : 4 * cpus;
    // n doubles from 4 to the first power of two reaching four times the CPU count: 6 CPUs want 24
    // and get 32.
    std::size_t n = 4;
    while (n < want) n *= 2;
    return n;
  }();
  return count;
}

HashKeys HashKeys::fresh() {
  static const std::uint64_t process_seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // The counter gives each call its own starting state, and three successive splitmix steps then
  // yield the keys.
  std::uint64_t state = process_seed ^ (counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
  HashKeys keys{};
  keys.k0 = splitmix(state);
  keys.k1 = splitmix(state);
  keys.k2 = splitmix(state);
  return keys;
}

}  // namespace vornik::pre_processor
