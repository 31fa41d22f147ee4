/*
 * Keeps two process-wide counters behind one shared mutex. Updates take the lock exclusively and
 * go through the saturating helpers, while reads share it. The single instance is created on first
 * use, so callers need no set-up step.
 */
#include "client_statistics.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>

namespace logger_core {

namespace {

struct ClientStatistics {
  std::shared_mutex mu;
  std::uint64_t total_connections = 0;
  std::uint64_t total_clients = 0;
};

ClientStatistics& statistics() {
  // Never destroyed: connections may be released while the process exits.
  static ClientStatistics* instance = new ClientStatistics;
  return *instance;
}

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// The test uses MAX - a because a + b could wrap before it was compared: with a = MAX - 1 and b =
// 3 the room left is 1, so the result is MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > MAX - a ? MAX : a + b; }
// Surplus releases leave the count at 0; 2 - 5 would otherwise wrap to a huge value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

}  // namespace

void add_total_connections(std::uint64_t n) {
  auto& s = statistics();
  std::unique_lock lock(s.mu);
  s.total_connections = saturating_add(s.total_connections, n);
}

void sub_total_connections(std::uint64_t n) {
  auto& s = statistics();
  std::unique_lock lock(s.mu);
  s.total_connections = saturating_sub(s.total_connections, n);
}

void incr_total_clients() {
  auto& s = statistics();
  std::unique_lock lock(s.mu);
  s.total_clients = saturating_add(s.total_clients, 1);
}

void decr_total_clients() {
  auto& s = statistics();
  std::unique_lock lock(s.mu);
  s.total_clients = saturating_sub(s.total_clients, 1);
}

std::uint64_t total_connections() {
  auto& s = statistics();
  std::shared_lock lock(s.mu);
  return s.total_connections;
}

std::uint64_t total_clients() {
  auto& s = statistics();
  std::shared_lock lock(s.mu);
  return s.total_clients;
}

}  // namespace logger_core
