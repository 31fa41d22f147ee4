#pragma once

#include <chrono>

namespace logger_core {

// The time source of log timestamps and of the hourly file switch. A plain function
// pointer so that tests can move time without any state in the logger itself.
using ClockFn = std::chrono::system_clock::time_point (*)();

// nullptr restores the system clock. Safe to call from any thread.
void set_clock(ClockFn clock) noexcept;

std::chrono::system_clock::time_point now() noexcept;

}  // namespace logger_core
