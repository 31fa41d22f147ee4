// Wake-ups between tasks of one executor: `Notify` wakes one waiter or keeps one permit;
// `Event` wakes every task waiting at that moment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/wait_list.hpp"

namespace redis::aio {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter; with nobody waiting, the next wait ends at once. Permits do not
  // add up.
  void notify_one() {
    if (!detail::complete_front(waiters_, detail::Wake::woken)) permit_ = true;
  }

  bool has_permit() const { return permit_; }

  // True when woken (or a permit was taken), false when the wait was cancelled.
  asio::awaitable<bool> notified() {
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    detail::Waiter w;
    co_await detail::park(w, waiters_);
    co_return w.wake == detail::Wake::woken;
  }

 private:
  bool permit_ = false;
  detail::WaitList waiters_;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void notify_all() { detail::complete_all(waiters_, detail::Wake::woken); }
  bool has_waiters() const { return !waiters_.empty(); }

  asio::awaitable<bool> wait() {
    detail::Waiter w;
    co_await detail::park(w, waiters_);
    co_return w.wake == detail::Wake::woken;
  }

 private:
  detail::WaitList waiters_;
};

}  // namespace redis::aio
