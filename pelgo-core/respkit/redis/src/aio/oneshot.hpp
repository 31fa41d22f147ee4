// A single value from one task to another. The sender sees when the receiver has gone, so
// work for a caller that stopped waiting can be skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/deadline.hpp"
#include "aio/recycle.hpp"
#include "aio/wait_list.hpp"

namespace redis::aio {

// Why a receive ended without a value.
enum class RecvError : uint8_t {
  closed,     // every sender is gone
  timed_out,  // the deadline passed
  cancelled,  // the waiting operation was cancelled
};

namespace detail {

template <class T>
struct OneShotState {
  int refs = 2;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::optional<T> value;
  WaitList waiters;     // the receiver, at most one
  WaitList departures;  // waits for the receiver to go (OneShotSender::receiver_gone)

  static void release(OneShotState* s) {
    if (--s->refs == 0) delete s;
  }

  // One per request on a busy connection: kept for reuse rather than freed.
  static void* operator new(size_t n) { return BlockPool<OneShotState>::allocate(n); }
  static void operator delete(void* p, size_t n) { BlockPool<OneShotState>::deallocate(p, n); }
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~OneShotSender() { reset(); }

  // False, and `value` is dropped, when the receiver has gone or a value was already sent.
  bool send(const T& value) { return send(T(value)); }
  bool send(T&& value) {
    if (!s_) return false;
    auto* s = std::exchange(s_, nullptr);
    bool ok = s->receiver_alive;
    s->sender_alive = false;
    if (ok) s->value.emplace(std::move(value));
    detail::complete_front(s->waiters, detail::Wake::woken);
    detail::OneShotState<T>::release(s);
    return ok;
  }

  // The receiver has gone (dropped or closed): nobody will look at a value.
  bool is_closed() const { return !s_ || !s_->receiver_alive; }

  // Waits until the receiver has gone: true then (also at once when it already has, or when
  // this sender is empty), false when the wait was cancelled. Sending, moving or dropping the
  // sender meanwhile does not end the wait, so race it against the work that sends.
  asio::awaitable<bool> receiver_gone() const { return wait_departure(StateRef(is_closed() ? nullptr : s_)); }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(detail::OneShotState<T>* s) : s_(s) {}

  void reset() {
    if (!s_) return;
    auto* s = std::exchange(s_, nullptr);
    s->sender_alive = false;
    detail::complete_front(s->waiters, detail::Wake::closed);
    detail::OneShotState<T>::release(s);
  }

  // Keeps the state alive for a wait that may outlive this sender.
  struct StateRef {
    explicit StateRef(detail::OneShotState<T>* state) : s(state) {
      if (s) ++s->refs;
    }
    StateRef(StateRef&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
    StateRef(const StateRef&) = delete;
    StateRef& operator=(const StateRef&) = delete;
    ~StateRef() {
      if (s) detail::OneShotState<T>::release(s);
    }
    detail::OneShotState<T>* s;
  };

  static asio::awaitable<bool> wait_departure(StateRef ref) {
    if (!ref.s || !ref.s->receiver_alive) co_return true;
    detail::Waiter w;
    co_await detail::park(w, ref.s->departures);
    co_return w.wake != detail::Wake::cancelled;
  }

  detail::OneShotState<T>* s_ = nullptr;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~OneShotReceiver() { reset(); }

  // Stops waiting: the sender sees it, and a value sent afterwards is dropped. A value that
  // already arrived can still be taken.
  void close() {
    if (!s_ || !s_->receiver_alive) return;
    s_->receiver_alive = false;
    detail::complete_all(s_->departures, detail::Wake::woken);
  }

  // The value if it has arrived, without waiting.
  std::optional<T> try_receive() {
    if (!s_ || !s_->value) return std::nullopt;
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

  asio::awaitable<std::expected<T, RecvError>> receive() { return receive_until(std::nullopt); }

  // Waits for the value until `deadline`; on time-out the receiver is closed.
  asio::awaitable<std::expected<T, RecvError>> receive_until(std::optional<Clock::time_point> deadline) {
    if (is_settled()) co_return settle(detail::Wake::woken);
    detail::Waiter w;
    auto r = co_await park_until(w, deadline);
    co_return settle(r);
  }

  // `park` limited by a timer of its own, which completes `w` with `timed_out` at `deadline`.
  asio::awaitable<detail::Wake> park_until(detail::Waiter& w, std::optional<Clock::time_point> deadline) {
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      ++s_->refs;
      timer->async_wait([s = s_](const boost::system::error_code& ec) {
        if (!ec) detail::complete_front(s->waiters, detail::Wake::timed_out);
        detail::OneShotState<T>::release(s);
      });
    }
    co_await park(w);
    if (timer) timer->cancel();
    co_return w.wake;
  }

  // The parts of a receive, for callers that keep the wait in their own frame and limit it by
  // other means (a deadline queue completes `w` with `timed_out`).
  //
  // Nothing to wait for: a value arrived, or it never will.
  bool is_settled() const { return !s_ || s_->value || !s_->sender_alive; }
  // Parks `w` until a value arrives, the sender goes, or `w` is completed or cancelled. Only
  // while not settled.
  // `co_await` it; `w.wake` then tells why the wait ended.
  auto park(detail::Waiter& w) { return detail::park(w, s_->waiters); }
  // Moves a waiter that is already parked (its handler held, unlinked) onto this receiver's
  // wait, as `park` would have. Only while not settled.
  void repark(detail::Waiter& w) { s_->waiters.push_back(&w); }
  // The value that arrived, for the caller to move out; null when none did.
  T* arrived() { return s_ && s_->value ? &*s_->value : nullptr; }
  // The outcome once the wait ended with `wake`; a time-out closes the receiver.
  std::expected<T, RecvError> settle(detail::Wake wake) {
    if (s_ && s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    if (!s_) return std::unexpected(RecvError::closed);
    if (wake == detail::Wake::timed_out) {
      close();
      return std::unexpected(RecvError::timed_out);
    }
    if (wake == detail::Wake::cancelled) return std::unexpected(RecvError::cancelled);
    return std::unexpected(RecvError::closed);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(detail::OneShotState<T>* s) : s_(s) {}

  void reset() {
    if (!s_) return;
    close();
    detail::OneShotState<T>::release(std::exchange(s_, nullptr));
  }

  detail::OneShotState<T>* s_ = nullptr;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto* s = new detail::OneShotState<T>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace redis::aio
