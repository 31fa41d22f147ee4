/*
 * Gives each thread a generator of its own, built on its first call, so that no lock is needed.
 */
#include "thread_rng.hpp"

#include <array>
#include <cstdint>

namespace redis {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::array<uint32_t, 4> seed{device(), device(), device(), device()};
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace redis
