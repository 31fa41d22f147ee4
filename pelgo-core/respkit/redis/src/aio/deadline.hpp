// Saturating time arithmetic: durations from outside may be as large as the caller likes, and
// no deadline computation overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace redis::aio {

using Clock = std::chrono::steady_clock;

// A deadline that cannot be represented is replaced by one this far ahead (30 years of 365 days).
inline constexpr std::chrono::seconds FAR_FUTURE{946'080'000};

// Any duration as nanoseconds, clamped to the representable range; negative becomes zero.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds clamp_duration(std::chrono::duration<Rep, Period> d) {
  using std::chrono::nanoseconds;
  if (d <= std::chrono::duration<Rep, Period>::zero()) return nanoseconds::zero();
  using Wide = std::chrono::duration<long double, std::nano>;
  if (std::chrono::duration_cast<Wide>(d) >= Wide(static_cast<long double>(nanoseconds::max().count())))
    return nanoseconds::max();
  return std::chrono::duration_cast<nanoseconds>(d);
}

// `seconds` and `nanos` as in a settings record (nanos below 1e9), clamped.
constexpr std::chrono::nanoseconds duration_from_parts(uint64_t seconds, uint32_t nanos) {
  constexpr uint64_t max_secs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  if (seconds >= max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds) * 1'000'000'000 + nanos);
}

// now + d, or now + 30 years when that instant cannot be represented.
inline Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return now;
  auto room = Clock::time_point::max() - now;
  if (d >= room) return now + std::chrono::duration_cast<Clock::duration>(FAR_FUTURE);
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

inline Clock::time_point deadline_after(std::chrono::nanoseconds d) { return deadline_after(Clock::now(), d); }

}  // namespace redis::aio
