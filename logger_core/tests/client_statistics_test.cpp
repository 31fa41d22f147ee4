/*
 * Checks the process-wide connection and client counters for lost updates under threads and for
 * saturation at both ends of the unsigned 64-bit range. The counters outlive a test, so both tests
 * begin with reset_counters instead of assuming zero.
 */
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_statistics.hpp"

namespace {

using namespace logger_core;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

void reset_counters() {
  // Subtraction stops at 0, so taking away the maximum clears the counter whatever it held.
  sub_total_connections(MAX);
  while (total_clients() > 0) decr_total_clients();
}

template <class F>
void on_threads(int n, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(f);
  for (auto& t : threads) t.join();
}

TEST(ClientStatistics, ConcurrentUpdatesLoseNothing) {
  reset_counters();
  constexpr int THREADS = 8, ROUNDS = 20000;
  on_threads(THREADS, [] {
    for (int i = 0; i < ROUNDS; ++i) {
      // A round nets 3 - 1 = 2, so 8 threads of 20000 rounds leave 320000. The subtraction can't
      // be cut short at 0, since its own thread has just added 3.
      add_total_connections(3);
      sub_total_connections(1);
      incr_total_clients();
    }
  });
  EXPECT_EQ(total_connections(), std::uint64_t{THREADS} * ROUNDS * 2);
  EXPECT_EQ(total_clients(), std::uint64_t{THREADS} * ROUNDS);
  on_threads(THREADS, [] {
    for (int i = 0; i < ROUNDS; ++i) {
      sub_total_connections(2);
      decr_total_clients();
    }
  });
  EXPECT_EQ(total_connections(), 0u);
  EXPECT_EQ(total_clients(), 0u);
}

TEST(ClientStatistics, NeverBelowZeroNorPastTheMaximum) {
  reset_counters();
  decr_total_clients();
  EXPECT_EQ(total_clients(), 0u);
  add_total_connections(3);
  sub_total_connections(5);
  EXPECT_EQ(total_connections(), 0u);

  // Concurrent decrements at 0 must not wrap around.
  on_threads(8, [] {
    for (int i = 0; i < 5000; ++i) {
      decr_total_clients();
      sub_total_connections(7);
    }
  });
  EXPECT_EQ(total_clients(), 0u);
  EXPECT_EQ(total_connections(), 0u);

  add_total_connections(1);
  // Plain unsigned arithmetic would wrap 1 + MAX to 0; the sum must stay at MAX.
  add_total_connections(MAX);
  EXPECT_EQ(total_connections(), MAX);
  add_total_connections(5);
  EXPECT_EQ(total_connections(), MAX);
  reset_counters();
}

}  // namespace
