/*
 * Keeps an optional replacement clock in one atomic pointer; now() calls it when set and otherwise
 * reads the system clock.
 */
#include "log_clock.hpp"

#include <atomic>

namespace logger_core {

namespace {
std::atomic<ClockFn> g_clock{nullptr};
}

void set_clock(ClockFn clock) noexcept { g_clock.store(clock, std::memory_order_release); }

std::chrono::system_clock::time_point now() noexcept {
  if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
  return std::chrono::system_clock::now();
}

}  // namespace logger_core
