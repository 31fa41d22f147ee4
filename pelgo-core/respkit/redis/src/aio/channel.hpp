// A multi-producer, single-consumer queue with a capacity. Senders that find it full wait in
// FIFO order and their items enter in that order. When the last sender is gone the receiver
// still gets every queued item before it sees the end. Unlike Asio's channel, closing the
// receiving end drops queued items (their owners see that) instead of losing them silently.
// Single-threaded: all ends are used on one executor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/oneshot.hpp"
#include "aio/wait_list.hpp"
#include "ring.hpp"

namespace redis::aio {

inline constexpr size_t UNBOUNDED = std::numeric_limits<size_t>::max();

enum class TrySendError : uint8_t { full, closed };
enum class TryRecvError : uint8_t { empty, closed };

template <class T>
class BoundedChannel {
 public:
  // A send waiting for room. It lives in the waiting task's frame, next to the item.
  struct SendWaiter : detail::Waiter {
    explicit SendWaiter(T& v) : item(&v) {}
    T* item;             // moved from once taken
    bool taken = false;  // the channel took the item
    // Runs when the channel takes the item, before the sender is woken. Returning true means
    // the hook parked the waiter somewhere else (say, on the reply it waits for next), so the
    // sender stays suspended and its wait ends from there.
    bool (*on_taken)(SendWaiter&) = nullptr;
  };

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    ~State() {
      // Only reached when every end is gone, so nobody waits any more.
    }
    size_t capacity;
    redis::Ring<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    size_t refs = 0;
    detail::WaitList receivers;
    detail::WaitList send_waiters;

    // Moves the oldest waiting sender's item in, when there is room.
    void admit_waiting_sender() {
      if (queue.size() >= capacity) return;
      auto* w = static_cast<SendWaiter*>(send_waiters.pop_front());
      if (!w) return;
      queue.push_back(std::move(*w->item));
      w->taken = true;
      if (w->on_taken && w->on_taken(*w)) return;
      detail::resume(*w, detail::Wake::woken);
    }
  };

  static State* retain(State* s) {
    if (s) ++s->refs;
    return s;
  }
  static void release(State* s) {
    if (s && --s->refs == 0) delete s;
  }

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : s_(retain(o.s_)) {
      if (s_) ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // Queues without waiting.
    std::expected<void, TrySendError> try_send(T& item) const {
      if (!s_ || !s_->receiver_alive) return std::unexpected(TrySendError::closed);
      if (!s_->send_waiters.empty() || s_->queue.size() >= s_->capacity) return std::unexpected(TrySendError::full);
      s_->queue.push_back(std::move(item));
      detail::complete_front(s_->receivers, detail::Wake::woken);
      return {};
    }

    // Queues the item, waiting for room behind earlier waiting senders. A refused item (the
    // receiver has gone, or the wait was cancelled) is handed back.
    asio::awaitable<std::expected<void, T>> send(T item) const {
      auto r = try_send(item);
      if (r) co_return std::expected<void, T>{};
      if (r.error() == TrySendError::closed) co_return std::unexpected(std::move(item));
      SendWaiter w(item);
      co_await park_send(w);
      if (w.taken) co_return std::expected<void, T>{};
      co_return std::unexpected(std::move(item));
    }

    // The wait of `send` with the waiter in the caller's own frame, after `try_send` found the
    // channel full. Once it ends, `w.taken` tells whether the channel took the item.
    // `co_await` it; `w.wake` then tells why the wait ended.
    auto park_send(SendWaiter& w) const { return detail::park(w, s_->send_waiters); }

    // The receiving end has gone.
    bool is_closed() const { return !s_ || !s_->receiver_alive; }
    size_t len() const { return s_ ? s_->queue.size() : 0; }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class BoundedChannel;
    explicit Sender(State* s) : s_(retain(s)) { ++s_->senders; }

    void reset() {
      if (!s_) return;
      State* s = std::exchange(s_, nullptr);
      if (--s->senders == 0) detail::complete_all(s->receivers, detail::Wake::closed);
      release(s);
    }

    State* s_ = nullptr;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        release(std::exchange(s_, o.s_));
        o.s_ = nullptr;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      close();
      release(s_);
    }

    std::expected<T, TryRecvError> try_receive() {
      if (!s_) return std::unexpected(TryRecvError::closed);
      if (!s_->queue.empty()) {
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        s_->admit_waiting_sender();
        return v;
      }
      if (s_->senders == 0 || !s_->receiver_alive) return std::unexpected(TryRecvError::closed);
      return std::unexpected(TryRecvError::empty);
    }

    // Hands the oldest item to `f` where it lies in the queue, then drops it: a consumer that
    // takes only parts of large items saves moving them out whole. False when none is queued.
    template <class F>
    bool take_front(F&& f) {
      if (!s_ || s_->queue.empty()) return false;
      f(s_->queue.front());
      s_->queue.pop_front();
      s_->admit_waiting_sender();
      return true;
    }

    // The next item; `closed` once every sender is gone and the queue is drained.
    asio::awaitable<std::expected<T, RecvError>> receive() {
      for (;;) {
        auto r = try_receive();
        if (r) co_return std::move(*r);
        if (r.error() == TryRecvError::closed) co_return std::unexpected(RecvError::closed);
        detail::Waiter w;
        co_await detail::park(w, s_->receivers);
        if (w.wake == detail::Wake::cancelled) co_return std::unexpected(RecvError::cancelled);
      }
    }

    // Refuses further sends, hands waiting senders their items back and drops what is queued.
    void close() {
      if (!s_ || !s_->receiver_alive) return;
      s_->receiver_alive = false;
      detail::complete_all(s_->send_waiters, detail::Wake::closed);
      redis::Ring<T> dropped(std::move(s_->queue));
    }

    bool is_closed() const { return !s_ || !s_->receiver_alive || (s_->senders == 0 && s_->queue.empty()); }
    size_t sender_count() const { return s_ ? s_->senders : 0; }
    size_t len() const { return s_ ? s_->queue.size() : 0; }

   private:
    friend class BoundedChannel;
    explicit Receiver(State* s) : s_(retain(s)) {}
    State* s_ = nullptr;
  };

  // capacity 0 is taken as 1; UNBOUNDED never makes a sender wait.
  static std::pair<Sender, Receiver> create(size_t capacity) {
    auto* s = new State(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace redis::aio
