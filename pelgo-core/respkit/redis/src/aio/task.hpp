// Running awaitables: time limits, tasks that can be aborted, and joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/deadline.hpp"
#include "aio/notify.hpp"

namespace redis::aio {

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

namespace detail {
template <class T>
struct JoinState {
  explicit JoinState(size_t n) : results(n), left(n) {}
  std::vector<std::optional<T>> results;
  size_t left;
  std::exception_ptr error;
  Event done;
};
struct JoinVoidState {
  explicit JoinVoidState(size_t n) : left(n) {}
  size_t left;
  std::exception_ptr error;
  Event done;
};
}  // namespace detail

// Runs every awaitable concurrently on the current executor and returns their results in the
// given order once all have finished. The first exception, if any, is rethrown.
template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> ops) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::JoinState<T>>(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    asio::co_spawn(ex, std::move(ops[i]), [st, i](std::exception_ptr e, T v) {
      if (e && !st->error) st->error = e;
      if (!e) st->results[i].emplace(std::move(v));
      if (--st->left == 0) st->done.notify_all();
    });
  }
  while (st->left > 0) co_await st->done.wait();
  if (st->error) std::rethrow_exception(st->error);
  std::vector<T> out;
  out.reserve(st->results.size());
  for (auto& r : st->results) out.push_back(std::move(*r));
  co_return out;
}

inline asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> ops) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::JoinVoidState>(ops.size());
  for (auto& op : ops) {
    asio::co_spawn(ex, std::move(op), [st](std::exception_ptr e) {
      if (e && !st->error) st->error = e;
      if (--st->left == 0) st->done.notify_all();
    });
  }
  while (st->left > 0) co_await st->done.wait();
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace redis::aio
