// Parking of suspended coroutines on a FIFO list, the base of every primitive in aio/.
// Single-threaded: a list and its waiters belong to one executor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "aio/detail/parked_handler.hpp"

namespace redis::aio::detail {

enum class Wake : uint8_t { woken, cancelled, timed_out, closed };

class WaitList;

// One parked operation. It usually lives in the frame of the waiting coroutine, which stays
// suspended (and so keeps the node alive) until the node is completed.
struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  inline ~Waiter();

  bool linked() const { return list != nullptr; }

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  WaitList* list = nullptr;
  // The parked coroutine itself, held directly: no type-erased allocation per wait.
  std::optional<ParkedHandler> handler;
  // Why the wait ended; read by the coroutine once it runs again.
  Wake wake = Wake::woken;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }

  void push_back(Waiter* w) {
    w->list = this;
    w->next = nullptr;
    w->prev = tail_;
    if (tail_)
      tail_->next = w;
    else
      head_ = w;
    tail_ = w;
  }

  void remove(Waiter* w) {
    if (w->prev)
      w->prev->next = w->next;
    else
      head_ = w->next;
    if (w->next)
      w->next->prev = w->prev;
    else
      tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->list = nullptr;
  }

  Waiter* pop_front() {
    Waiter* w = head_;
    if (w) remove(w);
    return w;
  }

  // The newest waiter, for lists used as a stack (the latest has the warmest memory).
  Waiter* pop_back() {
    Waiter* w = tail_;
    if (w) remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

inline Waiter::~Waiter() {
  if (list) list->remove(this);
}

// Wakes gathered while a `ResumeBatch` is open on this thread leave in a single post instead of
// one post each: a reader that answers a hundred waiters from one read pays for one scheduler
// round instead of a hundred. Their order is kept.
//
// A batch opened with `Close::run_inline` runs its wakes at once when it closes, on top of the
// opener, if they belong to the executor running on this thread. Only a task between two awaits
// and with nothing to lose from being re-entered opens one (the connection's reader): a reply
// then reaches its caller, and the caller's next request the writer, without one trip through
// the event loop (and one poll of the reactor) each.
class ResumeBatch {
 public:
  enum class Close : uint8_t { post, run_inline };

  explicit ResumeBatch(Close how = Close::post) : outer_(current_), how_(how) {
    if (!outer_) current_ = this;
  }
  ~ResumeBatch() {
    if (outer_) return;
    current_ = nullptr;
    flush();
    run_at_close();
  }
  ResumeBatch(const ResumeBatch&) = delete;
  ResumeBatch& operator=(const ResumeBatch&) = delete;

  // Takes the handler parked in `w` into the open batch. False when no batch is open or the
  // handler runs on another executor: the caller then posts it alone.
  static bool take(Waiter& w, Wake reason) {
    ResumeBatch* b = current_;
    if (!b) return false;
    if (b->items_.empty()) {
      b->ex_ = w.handler->executor();
      if (b->items_.capacity() == 0) b->items_.swap(spare_);
      b->items_.reserve(16);
    } else if (w.handler->executor() != b->ex_) {
      return false;
    }
    w.wake = reason;
    b->items_.emplace_back(std::move(*w.handler));
    w.handler.reset();
    return true;
  }

  // Runs `fn(arg)` once the batch open on this thread has closed and its wakes have run (or left),
  // so that work the woken tasks pile up (say, a socket write) is done once for all of them without
  // a trip through the event loop. False when no batch is open or `ex` is not running on this
  // thread: the caller then posts the work itself.
  using AtClose = void (*)(const std::shared_ptr<void>& arg);
  static bool at_close(const asio::any_io_executor& ex, AtClose fn, std::shared_ptr<void> arg) {
    ResumeBatch* b = current_;
    if (!b || !runs_on_this_thread(ex)) return false;
    if (!b->first_at_close_.fn)
      b->first_at_close_ = Deferred{fn, std::move(arg), ex};
    else
      b->more_at_close_.push_back(Deferred{fn, std::move(arg), ex});
    return true;
  }

 private:
  // Tasks woken inline may wake others inline in turn; beyond this depth the wakes are posted.
  static constexpr int MAX_INLINE_DEPTH = 4;

  struct Item {
    explicit Item(ParkedHandler&& handler) : h(std::move(handler)) {}
    ParkedHandler h;
  };

  struct Deferred {
    AtClose fn = nullptr;
    std::shared_ptr<void> arg;
    asio::any_io_executor ex;
  };

  static void run(std::vector<Item>& items) {
    size_t i = 0;
    try {
      // Wakes caused by the resumed tasks (say, a writer being handed work) leave together
      // after all of them, like those of the reader that woke them.
      ResumeBatch inner;
      for (; i < items.size(); ++i) items[i].h.resume();
    } catch (...) {
      // A completion handler threw out of a resumed task: the others still get their wake,
      // and the exception leaves run() as it would have without batching.
      std::vector<Item> rest(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                             std::make_move_iterator(items.end()));
      items.clear();
      if (!rest.empty()) post_items(std::move(rest));
      throw;
    }
  }

  // The inline form of run(): an exception thrown out of a resumed task must not unwind the
  // opener, so it is rethrown from a posted handler, leaving run() of the event loop as before.
  static void run_here(std::vector<Item>& items, const asio::any_io_executor& ex) {
    ++inline_depth_;
    {
      ResumeBatch inner(Close::run_inline);
      for (Item& item : items) {
        try {
          item.h.resume();
        } catch (...) {
          asio::post(ex, [e = std::current_exception()] { std::rethrow_exception(e); });
        }
      }
    }
    --inline_depth_;
  }

  static bool runs_on_this_thread(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  }

  // A batch's storage is kept for the next one: a busy reader's batches hold hundreds of wakes.
  static void give_back(std::vector<Item>& items) {
    items.clear();
    if (items.capacity() > spare_.capacity()) spare_.swap(items);
  }

  static void post_items(std::vector<Item> items) {
    auto ex = items.front().h.get_executor();
    asio::post(ex, [items = std::move(items)]() mutable {
      run(items);
      give_back(items);
    });
  }

  void flush() {
    if (items_.empty()) return;
    if (how_ == Close::run_inline && inline_depth_ < MAX_INLINE_DEPTH && runs_on_this_thread(ex_)) {
      std::vector<Item> items = std::move(items_);
      run_here(items, ex_);
      give_back(items);
      return;
    }
    if (items_.size() == 1) {
      ParkedHandler h(std::move(items_.front().h));
      give_back(items_);
      auto ex = h.get_executor();
      asio::post(ex, [h = std::move(h)]() mutable { h.resume(); });
      return;
    }
    post_items(std::move(items_));
  }

  // Like a resumed task's, an exception from deferred work must not unwind the batch's opener.
  static void run_deferred(Deferred& d) {
    try {
      d.fn(d.arg);
    } catch (...) {
      asio::post(d.ex, [e = std::current_exception()] { std::rethrow_exception(e); });
    }
  }

  void run_at_close() {
    if (!first_at_close_.fn) return;
    run_deferred(first_at_close_);
    for (Deferred& d : more_at_close_) run_deferred(d);
  }

  static inline thread_local ResumeBatch* current_ = nullptr;
  static inline thread_local int inline_depth_ = 0;
  static inline thread_local std::vector<Item> spare_;
  ResumeBatch* outer_;
  Close how_;
  asio::any_io_executor ex_;
  std::vector<Item> items_;
  // Usually one piece of work, and none in most batches.
  Deferred first_at_close_;
  std::vector<Deferred> more_at_close_;
};

// Resumes an unlinked waiter with `reason`. The resumption is posted (or joins the open batch),
// never run from here, so whoever wakes a waiter keeps running with its own state intact.
inline void resume(Waiter& w, Wake reason, bool clear_slot = true) {
  if (!w.handler) return;
  if (clear_slot) {
    auto slot = asio::get_associated_cancellation_slot(*w.handler);
    if (slot.is_connected()) slot.clear();
  }
  if (ResumeBatch::take(w, reason)) return;
  w.wake = reason;
  ParkedHandler h(std::move(*w.handler));
  w.handler.reset();
  auto ex = h.get_executor();
  asio::post(ex, [h = std::move(h)]() mutable { h.resume(); });
}

inline void complete(Waiter& w, Wake reason) {
  if (w.list) w.list->remove(&w);
  resume(w, reason);
}

// Wakes the first waiter; false when nobody waits.
inline bool complete_front(WaitList& list, Wake reason) {
  Waiter* w = list.pop_front();
  if (!w) return false;
  resume(*w, reason);
  return true;
}

inline void complete_all(WaitList& list, Wake reason) {
  while (complete_front(list, reason)) {
  }
}

struct CancelWaiter {
  Waiter* w;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none || !w->linked()) return;
    w->list->remove(w);
    // The slot is running this handler; it is replaced by the next operation on it.
    resume(*w, Wake::cancelled, false);
  }
};

// Parks `w` at the back of `list` until it is completed or its wait is cancelled:
// `co_await park(w, list)` inside an asio::awaitable coroutine, after which `w.wake` tells
// why the wait ended. A coroutine that lets cancellation throw and was cancelled before it
// parks is woken at once with `cancelled`, where an asynchronous operation would have thrown:
// the request reached no handler, and the wait would never end.
inline auto park(Waiter& w, WaitList& list) {
  return [&w, &list](CoroutineFrame* frame) -> CoroutineThread* {
    w.handler.emplace(detach_coroutine(frame));
    w.wake = Wake::woken;
    list.push_back(&w);
    if (cancelled_on_arrival(*w.handler)) {
      list.remove(&w);
      resume(w, Wake::cancelled, false);
      return nullptr;
    }
    auto slot = asio::get_associated_cancellation_slot(*w.handler);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{&w});
    return nullptr;
  };
}

}  // namespace redis::aio::detail
