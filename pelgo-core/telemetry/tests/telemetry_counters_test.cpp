/*
 * Tests how counter increments depend on two objects: a one-time set-up cell and a set of slots
 * that hold the counters. record_counter() takes both: until the cell is done an increment
 * succeeds and is dropped, afterwards it needs a filled slot and otherwise returns an error. The
 * cases build local objects, except that the last uses the process-wide pair in a child process.
 * Log output is gathered through a sink function and the global g_logged.
 */
#include "telemetry_counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace telemetry {
namespace {

// Counts into an atomic owned by the test, which can still read it after the slot has taken the
// counter object. The destructor does not touch n_: tests declare the atomics after the
// TelemetryCounters, so the atomics are destroyed first.
class AtomicCounter : public MonotonicCounter {
 public:
  explicit AtomicCounter(std::atomic<uint64_t>* n, bool* destroyed = nullptr) : n_(n), destroyed_(destroyed) {}
  ~AtomicCounter() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  void add(uint64_t v) noexcept override { n_->fetch_add(v, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t>* n_;
  bool* destroyed_;
};

TEST(TelemetryError, Texts) {
  EXPECT_EQ(TelemetryError::trace_error("x").to_string(), "Pelgo OpenTelemetry trace error: x");
  EXPECT_EQ(TelemetryError::metric_error("y").to_string(), "Pelgo OpenTelemetry metric error: y");
  EXPECT_EQ(TelemetryError::read_lock_error().to_string(), "Pelgo OpenTelemetry error: Failed to acquire read lock");
  EXPECT_EQ(TelemetryError::write_lock_error().to_string(), "Pelgo OpenTelemetry error: Failed to acquire write lock");
  EXPECT_EQ(TelemetryError::other("z").to_string(), "Other error: z");
}

constexpr CounterSlot SLOTS[] = {CounterSlot::Timeout, CounterSlot::Retries, CounterSlot::Moved};

TEST(TelemetryCounters, NotSetUpSucceedsWithoutCounting) {
  TelemetryOnce once;
  TelemetryCounters counters;
  std::atomic<uint64_t> n{0};
  // One slot is filled, so a wrongly counted increment would show in n, while the two empty ones
  // must succeed as well.
  ASSERT_TRUE(counters.fill(CounterSlot::Moved, std::make_unique<AtomicCounter>(&n)));
  for (auto s : SLOTS) EXPECT_TRUE(record_counter(once, counters, s));
  EXPECT_EQ(n.load(), 0u);
}

TEST(TelemetryCounters, SetUpWithoutMetricsFailsEveryIncrement) {
  TelemetryOnce once;
  TelemetryCounters counters;
  ASSERT_TRUE(once.run([] { return TelemetryResult{}; }));
  const std::string want[] = {"Other error: OpenTelemetry error: Timeout counter not initialized",
                              "Other error: OpenTelemetry error: Retries counter not initialized",
                              "Other error: OpenTelemetry error: Moved counter not initialized"};
  for (size_t i = 0; i < 3; ++i) {
    auto r = record_counter(once, counters, SLOTS[i]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TelemetryError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), want[i]);
  }
}

TEST(TelemetryCounters, EachIncrementAddsOneToItsOwnCounterFromAnyThread) {
  TelemetryOnce once;
  TelemetryCounters counters;
  std::atomic<uint64_t> n[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(counters.fill(SLOTS[i], std::make_unique<AtomicCounter>(&n[i])));
  ASSERT_TRUE(once.run([] { return TelemetryResult{}; }));

  ASSERT_TRUE(record_counter(once, counters, CounterSlot::Retries));
  EXPECT_EQ(n[0].load(), 0u);
  EXPECT_EQ(n[1].load(), 1u);
  EXPECT_EQ(n[2].load(), 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0, 3, 6 take slot 0, threads 1, 4, 7 slot 1 and threads 2, 5 slot 2, which gives
      // 3000, 3000 and 2000; slot 1 already holds 1.
      for (int i = 0; i < 1000; ++i) (void)record_counter(once, counters, SLOTS[t % 3]);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n[0].load(), 3000u);
  EXPECT_EQ(n[1].load(), 1u + 3000u);
  EXPECT_EQ(n[2].load(), 2000u);
}

TEST(TelemetryCounters, ASlotIsFilledOnce) {
  const std::string want[] = {"Other error: OpenTelemetry error: Failed to initialize timeout counter",
                              "Other error: OpenTelemetry error: Failed to initialize retries counter",
                              "Other error: OpenTelemetry error: Failed to initialize moved counter"};
  TelemetryCounters counters;
  std::atomic<uint64_t> first{0}, second{0};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(counters.fill(SLOTS[i], std::make_unique<AtomicCounter>(&first)));
    // Set by the rejected counter's destructor, showing that a refused fill() does not keep the
    // object alive.
    bool discarded = false;
    auto r = counters.fill(SLOTS[i], std::make_unique<AtomicCounter>(&second, &discarded));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), want[i]);
    EXPECT_TRUE(discarded);
  }
  TelemetryOnce once;
  ASSERT_TRUE(once.run([] { return TelemetryResult{}; }));
  for (auto s : SLOTS) ASSERT_TRUE(record_counter(once, counters, s));
  // Three counter objects share first, one per slot, so one increment each makes 3.
  EXPECT_EQ(first.load(), 3u);
  EXPECT_EQ(second.load(), 0u);
}

TEST(TelemetryOnce, FailedRunReturnsToEmptyAndDoneIsFinal) {
  TelemetryOnce once;
  auto r = once.run([] { return TelemetryResult(std::unexpected(TelemetryError::other("boom"))); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Other error: boom");
  EXPECT_EQ(once.state(), TelemetryOnce::State::Empty);
  int runs = 0;
  ASSERT_TRUE(once.run([&] {
    ++runs;
    return TelemetryResult{};
  }));
  // The cell is done now, so this callable must be skipped; if it ran, its error would come back
  // and runs would be 2.
  ASSERT_TRUE(once.run([&] {
    ++runs;
    return TelemetryResult(std::unexpected(TelemetryError::other("not run")));
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.is_done());
}

TEST(TelemetryOnce, CallersArrivingDuringARunWaitForIt) {
  TelemetryOnce once;
  std::latch running(1), release(1);
  std::atomic<bool> finished{false}, second_ran{false};
  std::thread first([&] {
    (void)once.run([&] {
      // running proves the first callable is under way, and release keeps it there while the state
      // is checked.
      running.count_down();
      release.wait();
      finished = true;
      return TelemetryResult{};
    });
  });
  running.wait();
  EXPECT_EQ(once.state(), TelemetryOnce::State::Running);
  // This thread may reach run() before or after the release; in both cases it must succeed with
  // finished set and its own callable unused.
  std::thread second([&] {
    auto r = once.run([&] {
      second_ran = true;
      return TelemetryResult{};
    });
    EXPECT_TRUE(r);
    EXPECT_TRUE(finished.load());  // it only returns once the first run has ended
  });
  release.count_down();
  first.join();
  second.join();
  EXPECT_FALSE(second_ran.load());
}

std::vector<std::string>* g_logged = nullptr;
void capture(std::string_view id, std::string_view message) {
  g_logged->push_back(std::string(id) + "|" + std::string(message));
}

TEST(TelemetryCounters, FailuresAreLoggedWithTheirIdentifierAndPrefix) {
  std::vector<std::string> logged;
  g_logged = &logged;
  set_error_log_sink(capture);
  TelemetryOnce once;
  TelemetryCounters counters;
  ASSERT_TRUE(once.run([] { return TelemetryResult{}; }));
  // error() is valid here because each slot is empty after a finished set-up, so every increment
  // fails.
  for (auto s : SLOTS) log_record_failure(s, record_counter(once, counters, s).error());
  // Detached while logged still exists, since capture() writes to it through g_logged.
  set_error_log_sink(nullptr);
  const std::vector<std::string> want = {
      "OpenTelemetry:timeout_error|Failed to record timeout error: Other error: OpenTelemetry error: Timeout counter "
      "not initialized",
      "OpenTelemetry:retry_error|Failed to record retry attempt: Other error: OpenTelemetry error: Retries counter "
      "not initialized",
      "OpenTelemetry:moved_error|Failed to record moved error: Other error: OpenTelemetry error: Moved counter not "
      "initialized",
  };
  EXPECT_EQ(logged, want);
}

// The process-wide cell is final once done, so this runs in a child process.
[[noreturn]] void process_counters_in_child() {
  // Each failed check exits with its own code, which tells the parent where it stopped.
  std::vector<std::string> logged;
  g_logged = &logged;
  set_error_log_sink(capture);
  if (!record_timeout_error() || !record_retry_attempt() || !record_moved_error()) std::_Exit(101);
  for (auto s : SLOTS) record_or_log(s);
  if (!logged.empty()) std::_Exit(102);
  // The process-wide slot keeps a pointer to this local, which stays alive because the function
  // leaves by _Exit() and never returns.
  std::atomic<uint64_t> retries{0};
  if (!telemetry_counters().fill(CounterSlot::Retries, std::make_unique<AtomicCounter>(&retries))) std::_Exit(103);
  if (!telemetry_once().run([] { return TelemetryResult{}; })) std::_Exit(104);
  if (!record_retry_attempt() || retries.load() != 1) std::_Exit(105);
  if (record_timeout_error() || record_moved_error()) std::_Exit(106);
  for (auto s : SLOTS) record_or_log(s);
  // The timeout and moved slots log one line each, and retries is 2 from the direct call and the
  // loop; the plain record calls above must log nothing.
  std::_Exit(logged.size() == 2 && retries.load() == 2 ? 0 : 107);
}

TEST(TelemetryCountersDeathTest, ProcessWideCountersFollowTheSetUp) {
  EXPECT_EXIT(process_counters_in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telemetry
