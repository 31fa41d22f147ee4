// Waiting primitives on top of Event: a manual-reset event and a read/write lock whose waiters
// suspend instead of blocking the thread. Single-threaded: used on one executor only.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "aio/notify.hpp"

namespace redis::aio {

// Stays set until reset; a waiter that arrives while it is set passes at once.
class ManualResetEvent {
 public:
  void set() {
    set_ = true;
    changed_.notify_all();
  }
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

  // False when the wait was cancelled.
  asio::awaitable<bool> wait() {
    while (!set_) {
      const bool woken = co_await changed_.wait();
      if (!woken) co_return false;
    }
    co_return true;
  }

 private:
  bool set_ = false;
  Event changed_;
};

class AsyncRwLock {
 public:
  // Holds the lock (shared or exclusive) until dropped or unlocked; empty when moved from.
  template <bool Shared>
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncRwLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      auto* l = std::exchange(l_, nullptr);
      if (!l) return;
      if constexpr (Shared)
        l->unlock_shared();
      else
        l->unlock();
    }
    explicit operator bool() const { return l_ != nullptr; }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  using ReadGuard = Guard<true>;
  using WriteGuard = Guard<false>;

  // Whether read() would wait now (a writer holds or awaits the lock).
  bool read_would_wait() const { return writer_ || writers_waiting_ > 0; }

  // An empty guard when the wait was cancelled.
  asio::awaitable<ReadGuard> read() {
    while (writer_ || writers_waiting_ > 0) {
      const bool woken = co_await changed_.wait();
      if (!woken) co_return ReadGuard{};
    }
    ++readers_;
    co_return ReadGuard(this);
  }

  asio::awaitable<WriteGuard> write() {
    // Waiting writers hold new readers back; the count is restored however the wait ends.
    struct Waiting {
      AsyncRwLock* l;
      ~Waiting() {
        --l->writers_waiting_;
        l->changed_.notify_all();
      }
    } waiting{this};
    ++writers_waiting_;
    while (writer_ || readers_ > 0) {
      const bool woken = co_await changed_.wait();
      if (!woken) co_return WriteGuard{};
    }
    writer_ = true;
    co_return WriteGuard(this);
  }

 private:
  void unlock_shared() {
    if (--readers_ == 0) changed_.notify_all();
  }
  void unlock() {
    writer_ = false;
    changed_.notify_all();
  }

  size_t readers_ = 0;
  size_t writers_waiting_ = 0;
  bool writer_ = false;
  Event changed_;
};

}  // namespace redis::aio
