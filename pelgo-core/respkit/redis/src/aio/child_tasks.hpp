// Several child tasks run at once, their results taken in the order they finish: the race of
// connect attempts, the steps of a client creation, a command sent to every node. Each child
// has its own cancellation; the children still running when the owner gives up are cancelled.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/notify.hpp"
#include "aio/task.hpp"

namespace redis::aio {

// Single-threaded: the owner and the children run on one executor. `T` is default-constructible
// (co_spawn's completion needs it).
template <class T>
class ChildTasks {
 public:
  // One finished child: its position in the list given, and its result.
  struct Finished {
    size_t index = 0;
    T value;
  };
  // The first result accepted, or the one that finished last when none was.
  struct Pick {
    Finished finished;
    bool accepted = false;
  };
  // Turns the exception a child ended with into its result.
  using OnException = std::function<T(std::exception_ptr)>;

  // Starts every child at once on `ex`.
  template <class Executor>
  ChildTasks(const Executor& ex, std::vector<asio::awaitable<T>> children, OnException on_exception)
      : s_(std::make_shared<State>(children.size(), std::move(on_exception))) {
    for (size_t i = 0; i < children.size(); ++i) {
      asio::co_spawn(ex, std::move(children[i]),
                     asio::bind_cancellation_slot(s_->signals[i].slot(), [s = s_, i](std::exception_ptr e, T v) {
                       s->finish(i, e, std::move(v));
                     }));
    }
  }
  ChildTasks(ChildTasks&&) noexcept = default;
  ChildTasks& operator=(ChildTasks&&) = delete;
  // The children still running are cancelled; they end on their own.
  ~ChildTasks() { cancel_all(); }

  size_t size() const { return s_->ended.size(); }
  size_t running() const { return s_->running; }
  bool finished(size_t i) const { return s_->ended.at(i); }

  // Cancels child `i` at its current (or next) wait; a finished child is left alone.
  void cancel(size_t i) {
    if (!s_->ended.at(i)) s_->signals[i].emit(asio::cancellation_type::terminal);
  }
  void cancel_all() {
    if (!s_) return;
    for (size_t i = 0; i < s_->ended.size(); ++i) cancel(i);
  }

  // The next result in completion order; none once every result has been taken. A wait that
  // is itself cancelled cancels the children and throws.
  asio::awaitable<std::optional<Finished>> next() {
    State& s = *s_;
    if (s.taken == s.ended.size()) co_return std::nullopt;
    while (s.done.empty()) {
      const bool woken = co_await s.changed.wait();
      if (!woken) {
        cancel_all();
        throw_cancelled();
      }
    }
    const size_t i = s.done.front();
    s.done.pop_front();
    ++s.taken;
    T value = std::move(*s.results[i]);
    s.results[i].reset();
    co_return Finished{i, std::move(value)};
  }

  // The first result that `accept` takes, in completion order; the other children are then
  // cancelled. When it takes none, the result that finished last. None without children.
  template <class Accept>
  asio::awaitable<std::optional<Pick>> first_accepted(Accept accept) {
    std::optional<Pick> last;
    for (;;) {
      auto done = co_await next();
      if (!done) co_return std::move(last);
      const bool taken = accept(std::as_const(done->value));
      if (taken) {
        cancel_all();
        co_return Pick{std::move(*done), true};
      }
      last = Pick{std::move(*done), false};
    }
  }

  // Every result in the children's order, once all have finished; unless `stop` takes one
  // first (in completion order), which is then returned alone and the others are cancelled.
  // Takes the place of next(): call it on fresh children only.
  template <class Stop>
  asio::awaitable<std::expected<std::vector<T>, Finished>> all_unless(Stop stop) {
    std::vector<std::optional<T>> by_child(size());
    for (;;) {
      auto done = co_await next();
      if (!done) break;
      const bool stopped = stop(std::as_const(done->value));
      if (stopped) {
        cancel_all();
        co_return std::unexpected(std::move(*done));
      }
      by_child[done->index] = std::move(done->value);
    }
    std::vector<T> all;
    all.reserve(by_child.size());
    for (auto& r : by_child) all.push_back(std::move(*r));
    co_return all;
  }

  // Waits until every child has ended, the cancelled ones included.
  asio::awaitable<void> join() {
    State& s = *s_;
    while (s.running > 0) {
      const bool woken = co_await s.changed.wait();
      if (!woken) throw_cancelled();
    }
  }

 private:
  // Shared with the children's completions, which may come after the owner has gone.
  struct State {
    State(size_t n, OnException f)
        : results(n),
          ended(n, false),
          signals(new asio::cancellation_signal[n]),
          running(n),
          on_exception(std::move(f)) {}

    void finish(size_t i, std::exception_ptr e, T v) {
      ended[i] = true;
      --running;
      results[i].emplace(e ? on_exception(e) : std::move(v));
      done.push_back(i);
      changed.notify_all();
    }

    std::vector<std::optional<T>> results;  // finished and not taken yet
    std::vector<bool> ended;
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::deque<size_t> done;  // completion order of the results not taken yet
    size_t running = 0;
    size_t taken = 0;
    OnException on_exception;
    Event changed;
  };

  std::shared_ptr<State> s_;
};

// Runs every awaitable concurrently on the current executor and returns their results in the
// given order once all have finished. The first exception, if any, is rethrown.
template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> ops) {
  auto first_error = std::make_shared<std::exception_ptr>();
  auto ex = co_await asio::this_coro::executor;
  ChildTasks<T> children(ex, std::move(ops), [first_error](std::exception_ptr e) {
    if (!*first_error) *first_error = e;
    return T{};
  });
  const auto never = [](const T&) { return false; };
  auto all = co_await children.all_unless(never);
  if (*first_error) std::rethrow_exception(*first_error);
  co_return std::move(*all);
}

namespace detail {
struct Done {};
inline asio::awaitable<Done> as_done(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return Done{};
}
}  // namespace detail

inline asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> ops) {
  std::vector<asio::awaitable<detail::Done>> wrapped;
  wrapped.reserve(ops.size());
  for (auto& op : ops) wrapped.push_back(detail::as_done(std::move(op)));
  co_await join_all(std::move(wrapped));
}

}  // namespace redis::aio
