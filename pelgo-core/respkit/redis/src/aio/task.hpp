// Running awaitables: time limits, tasks that can be aborted, and how they end (cancelled,
// timed out).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "aio/deadline.hpp"
#include "aio/notify.hpp"
#include "types.hpp"

namespace redis::aio {

// Ends the calling coroutine the way a cancelled asynchronous operation would.
[[noreturn]] inline void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// True once the calling coroutine has been asked to stop: its caller gave up on it.
inline asio::awaitable<bool> was_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The error of a deadline that passed: an I/O error of the timed-out kind ("timed out").
inline RespError timed_out_error() { return RespError::io(std::make_error_code(std::errc::timed_out), "timed out"); }

// The result of `op`, or nothing when `limit` passed first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(limit));
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when `op` finished before `limit`.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(limit));
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

// A spawned task. Dropping the handle detaches the task; `abort` cancels it at its current
// (or next) wait, after which it unwinds.
class TaskHandle {
  struct State {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
    bool finished = false;
    std::exception_ptr error;
    Event done;
  };

 public:
  TaskHandle() = default;

  void abort() const {
    if (!s_) return;
    asio::post(s_->ex, [s = s_] {
      if (!s->finished) s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return !s_ || s_->finished; }
  // True when both handles name one spawned task.
  bool same_task(const TaskHandle& o) const { return s_ && s_ == o.s_; }

  // Waits until the task has ended (returned, failed or been aborted).
  asio::awaitable<void> join() const {
    auto s = s_;
    while (s && !s->finished) co_await s->done.wait();
  }

  // The exception the task ended with, if any.
  std::exception_ptr error() const { return s_ ? s_->error : nullptr; }

 private:
  template <class Executor>
  friend TaskHandle spawn(const Executor& ex, asio::awaitable<void> task);
  std::shared_ptr<State> s_;
};

template <class Executor>
TaskHandle spawn(const Executor& ex, asio::awaitable<void> task) {
  TaskHandle h;
  h.s_ = std::make_shared<TaskHandle::State>();
  h.s_->ex = ex;
  auto s = h.s_;
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   s->finished = true;
                   s->error = e;
                   s->done.notify_all();
                 }));
  return h;
}

}  // namespace redis::aio
