// How a connection tells its owner that the server has gone. The owner (today the standalone
// client) implements the interface; the connection driver only calls `notify_disconnect`.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "aio/notify.hpp"

namespace redis::aio {

class DisconnectNotifier {
 public:
  virtual ~DisconnectNotifier() = default;
  // Signals that the connection lost its server.
  virtual void notify_disconnect() = 0;
  // Ends when a signal arrives or `limit` has passed.
  virtual asio::awaitable<void> wait_for_disconnect_with_timeout(std::chrono::nanoseconds limit) = 0;
  // A new notifier sharing the same signal.
  virtual std::unique_ptr<DisconnectNotifier> clone_disconnect_notifier() const = 0;
};

// The notify step the owners' notifiers share: wakes one task waiting on `shared`, or keeps one
// pending notification for the next wait (further ones add nothing).
inline void notify_disconnect(Notify& shared) { shared.notify_one(); }

}  // namespace redis::aio
