// How a connection tells its owner that the server has gone. The connection driver only calls
// `notify_disconnect`; the owner waits for it, with a time limit, in its connection checker.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "aio/notify.hpp"
#include "aio/task.hpp"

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

// The notifier of the standalone and cluster clients: every clone shares one notification that
// wakes one waiter, or keeps a single permit when nobody waits, so a disconnection reported just
// before the checker starts waiting is not lost (a second report adds no second permit).
class SharedDisconnectNotifier final : public DisconnectNotifier {
 public:
  SharedDisconnectNotifier() : shared_(std::make_shared<Notify>()) {}

  void notify_disconnect() override { shared_->notify_one(); }

  // A stored permit is taken even by a zero wait: the notification is looked at before the
  // time limit.
  asio::awaitable<void> wait_for_disconnect_with_timeout(std::chrono::nanoseconds limit) override {
    if (shared_->has_permit() || limit <= std::chrono::nanoseconds::zero()) {
      if (shared_->has_permit()) co_await shared_->notified();
      co_return;
    }
    auto wait = wait_notified(shared_);
    co_await with_timeout(std::move(wait), limit);
  }

  std::unique_ptr<DisconnectNotifier> clone_disconnect_notifier() const override {
    return std::unique_ptr<DisconnectNotifier>(new SharedDisconnectNotifier(shared_));
  }

 private:
  explicit SharedDisconnectNotifier(std::shared_ptr<Notify> s) : shared_(std::move(s)) {}
  // Holds its own reference: a clone released while waiting keeps the notification alive.
  static asio::awaitable<void> wait_notified(std::shared_ptr<Notify> n) { co_await n->notified(); }

  std::shared_ptr<Notify> shared_;
};

}  // namespace redis::aio
