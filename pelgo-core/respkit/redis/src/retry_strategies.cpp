/*
 * Computes how long to wait before each reconnect attempt. retry_delays turns a strategy into a
 * small state that next_delay advances by one step per call, and once the counted retries are used
 * up next_delay returns the precomputed fallback and changes nothing more. Integer arithmetic
 * saturates at 2^64 - 1 instead of wrapping, and the conversions to nanoseconds clamp as well, so
 * large settings give long waits and not short ones.
 */
#include "retry_strategies.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logger_core.hpp"
#include "thread_rng.hpp"

namespace redis {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? U64_MAX : r;
}

// The top 53 bits fill a double's mantissa exactly, so the result lies in [0, 1) and never reaches
// 1.
double uniform01() { return static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53; }

std::chrono::nanoseconds scale(uint64_t ms, double m) {
  // Seconds as a double, as the delay is defined; the result is clamped to what fits.
  double secs = (static_cast<double>(ms / 1000) + static_cast<double>((ms % 1000) * 1'000'000) / 1e9) * m;
  // Written as a negated test so that NaN lands here too. A negative product is possible: 150
  // percent jitter makes the lower factor -0.5.
  if (!(secs > 0)) return std::chrono::nanoseconds::zero();
  double ns = secs * 1e9;
  // The maximum rounds up to 2^63 as a double, so >= also stops the values that llround could not
  // return.
  if (ns >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::llround(ns));
}

}  // namespace

std::chrono::nanoseconds ms_to_ns_saturating(uint64_t ms) {
  constexpr auto MAX_MS = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > MAX_MS) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(ms) * 1'000'000);
}

void fmt_retry_strategy(std::string& out, const RetryStrategy& s) {
  fmt::format_to(std::back_inserter(out),
                 "RetryStrategy {{ factor: {}, exponent_base: {}, number_of_retries: {}, jitter_percent: {} }}",
                 s.factor, s.exponent_base, s.number_of_retries, s.jitter_percent);
}

std::string fmt_retry_strategy(const RetryStrategy& s) {
  std::string out;
  fmt_retry_strategy(out, s);
  return out;
}

std::string starting_retry_strategy_message(const RetryStrategy& s) {
  std::string out = "Starting RetryStrategy with values: ";
  fmt_retry_strategy(out, s);
  return out;
}

RetryStrategy new_retry_strategy(uint32_t exponent_base, uint32_t factor, uint32_t number_of_retries,
                                 uint32_t jitter_percent) {
  RetryStrategy s{factor, exponent_base, number_of_retries, jitter_percent};
  // The level is asked first so that the text is not built when nobody reads it.
  if (logger_core::enabled(logger_core::Level::Debug, "redis::retry_strategies")) {
    logger_core::log_target(logger_core::Level::Debug, "redis::retry_strategies", starting_retry_strategy_message(s));
  }
  return s;
}

// With the defaults (factor 100, base 2, 5 retries) the delays before jitter are 200, 400, 800,
// 1600 and 3200 ms, and the fallback is 100 * 2^5 = 3200 ms.
RetryDelays retry_delays(const RetryStrategy& s) {
  RetryDelays d;
  d.remaining = s.number_of_retries;
  d.jitter_high = 1.0 + static_cast<double>(s.jitter_percent) / 100.0;
  d.jitter_low = 1.0 - static_cast<double>(s.jitter_percent) / 100.0;
  d.current = s.exponent_base;
  d.exponent_base = s.exponent_base;
  d.factor = s.factor;
  uint64_t p = 1;
  // Powers of 0 and 1 never saturate, so the loop below could run for billions of rounds. With no
  // retries the power stays 1 and the fallback is the factor itself.
  if (s.number_of_retries > 0 && s.exponent_base <= 1) {
    p = s.exponent_base;
  } else {
    // Stops early once saturated: the power can only stay at the maximum.
    for (uint32_t i = 0; i < s.number_of_retries && p != U64_MAX; i++) p = mul_sat(p, s.exponent_base);
  }
  d.fallback_delay_ms = mul_sat(d.factor, p);
  return d;
}

std::chrono::nanoseconds next_delay(RetryDelays& d) {
  // The fallback has no jitter.
  if (d.remaining == 0) return ms_to_ns_saturating(d.fallback_delay_ms);
  d.remaining--;
  uint64_t ms = mul_sat(d.current, d.factor);
  // Advanced after use, so the first delay uses the base to the power of one.
  d.current = mul_sat(d.current, d.exponent_base);
  double m = d.jitter_low + (d.jitter_high - d.jitter_low) * uniform01();
  return scale(ms, m);
}

}  // namespace redis
