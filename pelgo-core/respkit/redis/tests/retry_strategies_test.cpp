/*
 * Checks the waits that retry_delays sets up and next_delay hands out one at a time, changing the
 * state it is given. The first waits, as many as the retry count, grow by powers of the base and
 * are spread by a jitter percentage. After them a fixed fallback repeats without end. The cases
 * cover random spread, exact values, overflow and text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "retry_strategies.hpp"

namespace {

using namespace std::chrono;
using redis::next_delay;
using redis::retry_delays;
using redis::RetryStrategy;

RetryStrategy strategy(uint32_t base, uint32_t factor, uint32_t retries, uint32_t jitter) {
  return redis::new_retry_strategy(base, factor, retries, jitter);
}

TEST(RetryStrategies, DefaultsGiveJitteredRangesThenTheFixedDelay) {
  // Wait k is centred on 100 * 2^(k+1) ms, give or take 20 percent: 200ms gives 160ms up to but
  // excluding 240ms.
  const milliseconds lo[] = {160ms, 320ms, 640ms, 1280ms, 2560ms};
  const milliseconds hi[] = {240ms, 480ms, 960ms, 1920ms, 3840ms};
  for (int round = 0; round < 200; round++) {
    auto d = retry_delays(strategy(2, 100, 5, 20));
    for (int k = 0; k < 5; k++) {
      auto v = next_delay(d);
      EXPECT_GE(v, lo[k]) << k;
      EXPECT_LT(v, hi[k]) << k;
    }
    for (int k = 0; k < 3; k++) EXPECT_EQ(next_delay(d), 3200ms);
  }
}

TEST(RetryStrategies, JitterIsDrawnAfreshForEveryDelay) {
  // Base 1 keeps the centre at 1000ms for all 50 waits, so a difference can come from jitter
  // alone.
  auto d = retry_delays(strategy(1, 1000, 50, 20));
  nanoseconds first = next_delay(d);
  bool differs = false;
  for (int k = 1; k < 50; k++) differs = differs || next_delay(d) != first;
  EXPECT_TRUE(differs);
}

TEST(RetryStrategies, ExactSequences) {
  struct Case {
    uint32_t base, factor, retries;
    std::vector<milliseconds> expected;  // without jitter
  };
  // Base 3, factor 10 and 2 retries give 10 * 3 and 10 * 9, then 90ms again as the fallback.
  const Case cases[] = {
      {2, 100, 5, {200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms, 3200ms}},
      {3, 10, 2, {30ms, 90ms, 90ms}},
      {2, 100, 0, {100ms, 100ms}},  // no jittered phase: the factor alone
      {1, 250, 3, {250ms, 250ms, 250ms, 250ms, 250ms}},
      {0, 100, 2, {0ms, 0ms, 0ms, 0ms}},  // base 0
  };
  for (const auto& c : cases) {
    auto d = retry_delays(strategy(c.base, c.factor, c.retries, 0));
    for (size_t k = 0; k < c.expected.size(); k++)
      EXPECT_EQ(next_delay(d), c.expected[k]) << "base " << c.base << " delay " << k;
  }
}

TEST(RetryStrategies, OverflowSaturates) {
  // 100 * 10^30 is far beyond 64 bits.
  auto s = strategy(10, 100, 30, 0);
  auto d = retry_delays(s);
  EXPECT_EQ(d.fallback_delay_ms, std::numeric_limits<uint64_t>::max());
  nanoseconds last{0};
  for (int k = 0; k < 40; k++) {
    auto v = next_delay(d);
    EXPECT_GE(v, last);  // never wraps around to something small
    last = v;
  }
  // Too long for the clock: clamped to the largest representable wait.
  EXPECT_EQ(last, nanoseconds::max());

  auto huge = retry_delays(strategy(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
                                    std::numeric_limits<uint32_t>::max(), 20));
  EXPECT_EQ(huge.fallback_delay_ms, std::numeric_limits<uint64_t>::max());
  for (int k = 0; k < 5; k++) EXPECT_GE(next_delay(huge), nanoseconds::zero());
}

TEST(RetryStrategies, JitterAbove100NeverGoesNegative) {
  // With 300 percent, the spread around 200ms would reach down to -400ms.
  auto d = retry_delays(strategy(2, 100, 50, 300));
  for (int k = 0; k < 50; k++) EXPECT_GE(next_delay(d), nanoseconds::zero());
}

TEST(RetryStrategies, TextForms) {
  auto s = strategy(2, 100, 5, 20);  // base first in the arguments, factor first in the text
  EXPECT_EQ(s.factor, 100u);
  EXPECT_EQ(s.exponent_base, 2u);
  EXPECT_EQ(redis::starting_retry_strategy_message(s),
            "Starting RetryStrategy with values: RetryStrategy { factor: 100, exponent_base: 2, number_of_retries: 5, "
            "jitter_percent: 20 }");
}

}  // namespace
