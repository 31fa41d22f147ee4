// What the owner of a connection passes to each connect: its push channel and disconnect
// notifier, and the limits of its own attempts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "aio/disconnect_notifier.hpp"
#include "aio/multiplexed_connection.hpp"
#include "retry_strategies.hpp"

namespace redis::aio {

// Copies share the push channel and the disconnect signal.
struct ConnectionOptions {
  std::optional<std::chrono::nanoseconds> connection_timeout;  // for the owner's own attempts
  std::optional<PushSender> push_sender;
  std::unique_ptr<DisconnectNotifier> disconnect_notifier;
  std::optional<RetryStrategy> retry_strategy;  // for the owner's reconnect loop
  bool discover_az = false;

  ConnectionOptions() = default;
  ConnectionOptions(ConnectionOptions&&) noexcept = default;
  ConnectionOptions& operator=(ConnectionOptions&&) noexcept = default;
  ConnectionOptions(const ConnectionOptions& o)
      : connection_timeout(o.connection_timeout),
        push_sender(o.push_sender),
        disconnect_notifier(o.disconnect_notifier ? o.disconnect_notifier->clone_disconnect_notifier() : nullptr),
        retry_strategy(o.retry_strategy),
        discover_az(o.discover_az) {}
  ConnectionOptions& operator=(const ConnectionOptions& o) {
    if (this != &o) *this = ConnectionOptions(o);
    return *this;
  }
};

}  // namespace redis::aio
