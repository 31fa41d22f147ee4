// Reconnect backoff: a few jittered exponential delays, then one fixed delay for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace redis {

struct RetryStrategy {
  uint32_t factor = 100;  // milliseconds per unit of the exponential
  uint32_t exponent_base = 2;
  uint32_t number_of_retries = 5;
  uint32_t jitter_percent = 20;
};

// Logs the strategy at debug level under "redis::retry_strategies".
RetryStrategy new_retry_strategy(uint32_t exponent_base, uint32_t factor, uint32_t number_of_retries,
                                 uint32_t jitter_percent);
void fmt_retry_strategy(std::string& out, const RetryStrategy& s);
std::string fmt_retry_strategy(const RetryStrategy& s);
// The text new_retry_strategy logs.
std::string starting_retry_strategy_message(const RetryStrategy& s);

struct RetryDelays {
  uint64_t remaining = 0;
  double jitter_low = 1.0;
  double jitter_high = 1.0;
  uint64_t current = 0;
  uint64_t exponent_base = 0;
  uint64_t factor = 0;
  uint64_t fallback_delay_ms = 0;  // saturates at 2^64 - 1
};

RetryDelays retry_delays(const RetryStrategy& s);

// Milliseconds as nanoseconds, nanoseconds::max() beyond what they can hold.
std::chrono::nanoseconds ms_to_ns_saturating(uint64_t ms);

// Delays beyond what the clock can represent come back as nanoseconds::max(); callers that
// sleep on them saturate their deadline.
std::chrono::nanoseconds next_delay(RetryDelays& d);

}  // namespace redis
