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

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
  int refs = 2;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Kept in a OneShotSlot of the receiver's owner instead of on the heap. Both ends then tell
  // it where they are, so that it can move to the heap with them when the owner leaves first.
  bool in_place = false;
  OneShotSender<T>* sender_at = nullptr;
  OneShotReceiver<T>* receiver_at = nullptr;
  WaitList waiters;     // the receiver, at most one
  WaitList departures;  // waits for the receiver to go (OneShotSender::receiver_gone)
  std::optional<T> value;

  static void release(OneShotState* s) {
    if (--s->refs == 0 && !s->in_place) delete s;
  }

  // A heap copy of an in-place state that is still in use, which both ends now refer to; `s`
  // is left unused.
  static OneShotState* move_to_heap(OneShotState* s);

  // One per request on a busy connection: kept for reuse rather than freed.
  static void* operator new(size_t n) { return BlockPool<OneShotState>::allocate(n); }
  static void operator delete(void* p, size_t n) { BlockPool<OneShotState>::deallocate(p, n); }
};

}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();
template <class T>
class OneShotSlot;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) { track(); }
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
      track();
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
    s->sender_at = nullptr;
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
  asio::awaitable<bool> receiver_gone() const {
    // The wait holds the state, which an in-place one could not follow.
    if (s_ && s_->in_place && !is_closed()) detail::OneShotState<T>::move_to_heap(s_);
    return wait_departure(StateRef(is_closed() ? nullptr : s_));
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Starts loading what send() touches, for a sender whose turn comes soon: the state, and then
  // (once the state is in) the waiting receiver's task.
  void prefetch_state() const {
    const char* p = reinterpret_cast<const char*>(s_);
    if (!p) return;
    for (size_t at = 0; at < sizeof(detail::OneShotState<T>); at += 64) __builtin_prefetch(p + at);
  }
  void prefetch_receiver() const {
    if (!s_) return;
    detail::Waiter* w = s_->waiters.front();
    if (w && w->handler) w->handler->prefetch_entry();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  friend class OneShotSlot<T>;
  friend struct detail::OneShotState<T>;
  explicit OneShotSender(detail::OneShotState<T>* s) : s_(s) { track(); }

  void track() {
    if (s_ && s_->in_place) s_->sender_at = this;
  }

  void reset() {
    if (!s_) return;
    auto* s = std::exchange(s_, nullptr);
    s->sender_alive = false;
    s->sender_at = nullptr;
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
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) { track(); }
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
      track();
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
      // The timer's handler holds the state, which an in-place one could not follow.
      if (s_->in_place) detail::OneShotState<T>::move_to_heap(s_);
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
  friend class OneShotSlot<T>;
  friend struct detail::OneShotState<T>;
  explicit OneShotReceiver(detail::OneShotState<T>* s) : s_(s) { track(); }

  void track() {
    if (s_ && s_->in_place) s_->receiver_at = this;
  }

  void reset() {
    if (!s_) return;
    close();
    auto* s = std::exchange(s_, nullptr);
    s->receiver_at = nullptr;
    detail::OneShotState<T>::release(s);
  }

  detail::OneShotState<T>* s_ = nullptr;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto* s = new detail::OneShotState<T>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Room for one channel inside the object that owns its receiver (a request's frame), so that
// the channel costs no block of its own and its value lands next to the waiting task's other
// state. A channel still in use when the slot goes (or is opened again) moves to the heap; the
// ends behave as those of make_oneshot throughout.
template <class T>
class OneShotSlot {
 public:
  OneShotSlot() {
    state_.refs = 0;
    state_.in_place = true;
  }
  OneShotSlot(const OneShotSlot&) = delete;
  OneShotSlot& operator=(const OneShotSlot&) = delete;
  ~OneShotSlot() { vacate(); }

  std::pair<OneShotSender<T>, OneShotReceiver<T>> open() {
    vacate();
    state_.value.reset();
    state_.refs = 2;
    state_.sender_alive = true;
    state_.receiver_alive = true;
    // Built in place: the ends tell the state where they are.
    std::pair<OneShotSender<T>, OneShotReceiver<T>> ends;
    ends.first.s_ = &state_;
    ends.first.track();
    ends.second.s_ = &state_;
    ends.second.track();
    return ends;
  }

 private:
  void vacate() {
    if (state_.refs > 0) detail::OneShotState<T>::move_to_heap(&state_);
  }

  detail::OneShotState<T> state_;
};

template <class T>
detail::OneShotState<T>* detail::OneShotState<T>::move_to_heap(OneShotState* s) {
  auto* h = new OneShotState();
  h->refs = s->refs;
  h->sender_alive = s->sender_alive;
  h->receiver_alive = s->receiver_alive;
  h->value = std::move(s->value);
  while (Waiter* w = s->waiters.pop_front()) h->waiters.push_back(w);
  while (Waiter* w = s->departures.pop_front()) h->departures.push_back(w);
  if (s->sender_at) s->sender_at->s_ = h;
  if (s->receiver_at) s->receiver_at->s_ = h;
  s->refs = 0;
  s->sender_at = nullptr;
  s->receiver_at = nullptr;
  s->value.reset();
  return h;
}

}  // namespace redis::aio
