#pragma once

#include <cstdint>

namespace logger_core {

// Process-wide counts of open server connections and of existing clients. Callable from any thread;
// each update is one short critical section that never blocks on anything else.
// Adding saturates at the maximum; subtracting stops at 0.
void add_total_connections(std::uint64_t n);
void sub_total_connections(std::uint64_t n);
void incr_total_clients();
void decr_total_clients();

// Each read is consistent on its own; the two are not read as one pair.
std::uint64_t total_connections();
std::uint64_t total_clients();

}  // namespace logger_core
