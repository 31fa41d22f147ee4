// The calling thread's random generator, seeded once per thread from the system's entropy.
#pragma once

#include <random>

namespace redis {

std::mt19937_64& thread_rng();

}  // namespace redis
