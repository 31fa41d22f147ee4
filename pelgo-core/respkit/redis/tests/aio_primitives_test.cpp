/*
 * Exercises the coroutine primitives of redis::aio (channels, one-shots, notifications, timeouts,
 * spawned tasks, locks and deadline arithmetic) on an io_context driven by the test's own thread.
 * A typical test starts coroutines with run_coro or spawn, calls settle until they park, then
 * sends, notifies, closes or aborts from the test body and settles again. Coroutines advance only
 * while the context is being polled or run, so the locals they write by reference can be checked
 * between those calls without locking. Tests that depend on a timer firing or being cancelled call
 * io.run() instead, because settle does not wait for time to pass.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/async_sync.hpp"
#include "aio/channel.hpp"
#include "aio/child_tasks.hpp"
#include "aio/deadline.hpp"
#include "aio/notify.hpp"
#include "aio/oneshot.hpp"
#include "aio/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::aio::BoundedChannel;
using redis::aio::RecvError;

using IntChannel = BoundedChannel<int>;

// Immediately invoked lambdas must not capture: their closure dies before the coroutine runs.
asio::awaitable<void> park_on(redis::aio::Notify& n, int times) {
  // Needs one wake-up per round, so a task parked with times = 2 stays parked after a single
  // notification.
  for (int i = 0; i < times; ++i) co_await n.notified();
}
asio::awaitable<int> value_after(redis::aio::Notify& n, int v) {
  co_await n.notified();
  co_return v;
}
asio::awaitable<int> notify_then(redis::aio::Notify& n, int v) {
  // If nobody waits yet, the notification is kept as a permit, so the order in which this and
  // value_after start does not matter.
  n.notify_one();
  co_return v;
}
asio::awaitable<int> ready(int v) { co_return v; }
asio::awaitable<void> park_then_set(redis::aio::Notify& n, bool& flag) {
  // Two rounds are needed before the flag is set; a flag that stays false shows the coroutine
  // never got past the wait.
  co_await park_on(n, 2);
  flag = true;
}

// Runs handlers until none is ready; parked coroutines stay parked.
void settle(asio::io_context& io) {
  // An io_context that ran out of work stays stopped, and poll() would then return without running
  // anything newly spawned.
  io.restart();
  io.poll();
}

// Accepts a callable or a ready awaitable, as co_spawn does. A callable is kept by co_spawn for as
// long as its coroutine runs, which is why capturing lambdas may be passed here but not invoked on
// the spot.
template <class F>
void run_coro(asio::io_context& io, F&& f) {
  // Rethrowing in the completion handler carries an exception out of io.poll() or io.run() into
  // the test, where it fails instead of being lost.
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(BoundedChannel, WaitingSendersEnterInArrivalOrder) {
  asio::io_context io;
  auto [tx, rx] = IntChannel::create(2);
  std::vector<int> sent_done;
  for (int i = 1; i <= 5; ++i) {
    // i is copied because the loop variable is gone by the time the coroutine runs; each coroutine
    // also gets its own copy of the sender.
    run_coro(io, [&, i, tx = tx]() mutable -> asio::awaitable<void> {
      auto r = co_await tx.send(i);
      // EXPECT rather than ASSERT, here and in the other coroutines: ASSERT returns with a plain
      // return statement, which a coroutine may not contain.
      EXPECT_TRUE(r.has_value());
      sent_done.push_back(i);
    });
  }
  settle(io);
  // Two fit, three wait.
  EXPECT_EQ(sent_done, (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.len(), 2u);

  std::vector<int> got;
  // Each receive frees a slot for the oldest waiting sender: taking 1 lets 3 in, taking 2 lets 4
  // in. A later sender overtaking an earlier one would show in both vectors.
  run_coro(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto v = co_await rx.receive();
      EXPECT_TRUE(v.has_value());
      got.push_back(*v);
    }
  });
  settle(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sent_done, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(BoundedChannel, DrainsQueuedItemsAfterLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = IntChannel::create(10);
  {
    auto tx2 = tx;
    int a = 1, b = 2;
    ASSERT_TRUE(tx.try_send(a));
    ASSERT_TRUE(tx2.try_send(b));
    EXPECT_EQ(rx.sender_count(), 2u);
  }
  // tx2 ended with its scope, so overwriting tx takes the count from 1 to 0 while 1 and 2 are
  // still queued.
  tx = IntChannel::Sender();  // last sender gone
  EXPECT_EQ(rx.sender_count(), 0u);
  std::vector<int> got;
  bool closed = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.receive();
      // Closed is reported only after the queue is empty; the loop would otherwise end with items
      // missing from got.
      if (!v) {
        closed = v.error() == RecvError::closed;
        break;
      }
      got.push_back(*v);
    }
  });
  settle(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(closed);
}

TEST(BoundedChannel, ReceiverWaitingWakesWhenLastSenderDrops) {
  asio::io_context io;
  auto [tx, rx] = IntChannel::create(1);
  std::optional<RecvError> err;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto v = co_await rx.receive();
    if (!v) err = v.error();
  });
  settle(io);  // the receiver parks
  // The sender is moved, not copied, so that t is the last one and clearing it inside the
  // coroutine closes the channel while the receiver is parked.
  run_coro(io, [&, t = std::move(tx)]() mutable -> asio::awaitable<void> {
    t = IntChannel::Sender();
    co_return;
  });
  settle(io);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, RecvError::closed);
}

TEST(BoundedChannel, ClosingTheReceiverRefusesAndDropsQueuedItems) {
  asio::io_context io;
  using Reply = redis::aio::OneShotSender<int>;
  auto [tx, rx] = BoundedChannel<Reply>::create(1);
  auto [s1, r1] = redis::aio::make_oneshot<int>();
  // Fills the only slot, so the sender below has to wait. s1 stays in scope to the end, so r1 can
  // see closed only if the sender was moved out of s1 into the queue.
  ASSERT_TRUE(tx.try_send(s1));
  std::optional<bool> waiting_sender_refused;
  run_coro(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
    auto [s2, r2] = redis::aio::make_oneshot<int>();
    auto r = co_await tx.send(std::move(s2));
    // A refused send hands the item back in the error; the conversion to bool checks that the
    // returned sender is not an empty one.
    waiting_sender_refused = !r.has_value() && static_cast<bool>(r.error());
  });
  settle(io);
  EXPECT_FALSE(waiting_sender_refused);  // still waiting for room
  rx.close();
  std::optional<RecvError> queued_outcome;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto v = co_await r1.receive();
    if (!v) queued_outcome = v.error();
  });
  settle(io);
  EXPECT_EQ(waiting_sender_refused, true);
  EXPECT_EQ(queued_outcome, RecvError::closed);  // the queued item was dropped
  Reply late;
  auto tr = tx.try_send(late);
  EXPECT_FALSE(tr.has_value());
  EXPECT_TRUE(tx.is_closed());
}

TEST(OneShot, ValueClosedAndReceiverGone) {
  asio::io_context io;
  {
    auto [tx, rx] = redis::aio::make_oneshot<std::string>();
    std::string got;
    // value() throws if the receive failed, which run_coro passes on to the test.
    run_coro(io, [&]() -> asio::awaitable<void> { got = (co_await rx.receive()).value(); });
    settle(io);
    EXPECT_TRUE(tx.send("hello"));
    settle(io);
    EXPECT_EQ(got, "hello");
  }
  {
    auto [tx, rx] = redis::aio::make_oneshot<std::string>();
    std::optional<RecvError> err;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto v = co_await rx.receive();
      if (!v) err = v.error();
    });
    io.restart();
    settle(io);
    tx = redis::aio::OneShotSender<std::string>();
    settle(io);
    EXPECT_EQ(err, RecvError::closed);
  }
  {
    auto [tx, rx] = redis::aio::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = redis::aio::OneShotReceiver<int>();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, TimeoutClosesTheReceiverAndLateValueIsRefused) {
  asio::io_context io;
  auto [tx, rx] = redis::aio::make_oneshot<int>();
  std::optional<RecvError> err;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto v = co_await rx.receive_until(redis::aio::deadline_after(1ms));
    if (!v) err = v.error();
  });
  // run() blocks until the 1 ms timer has fired; settle would return with the receiver still
  // waiting.
  io.run();
  EXPECT_EQ(err, RecvError::timed_out);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
}

TEST(OneShot, ValueBeforeDeadlineWins) {
  asio::io_context io;
  auto [tx, rx] = redis::aio::make_oneshot<int>();
  std::optional<int> got;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // The largest duration also checks that computing the deadline does not overflow into the
    // past, which would time out at once.
    auto v = co_await rx.receive_until(redis::aio::deadline_after(std::chrono::nanoseconds::max()));
    if (v) got = *v;
  });
  // Parks the receiver with its timer armed before the value is sent.
  settle(io);
  EXPECT_TRUE(tx.send(7));
  io.restart();
  io.run();  // returns: the timer was cancelled, not left for 30 years
  EXPECT_EQ(got, 7);
}

TEST(Notify, KeepsOnePermitAndWakesOldestFirst) {
  asio::io_context io;
  redis::aio::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  int woken = 0;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    run_coro(io, [&, i]() -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
      order.push_back(i);
    });
  }
  // The first coroutine uses up the single stored permit and the other two park, so woken is 1 and
  // not 2.
  settle(io);
  EXPECT_EQ(woken, 1);
  n.notify_one();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  n.notify_one();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(n.has_permit());
}

TEST(Event, WakesOnlyCurrentWaiters) {
  asio::io_context io;
  redis::aio::Event ev;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    run_coro(io, [&]() -> asio::awaitable<void> {
      co_await ev.wait();
      ++woken;
    });
  }
  // The waiters must be parked before notify_all, since the event remembers nothing for those that
  // come later.
  settle(io);
  ev.notify_all();
  settle(io);
  EXPECT_EQ(woken, 3);
  bool late_woken = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    co_await ev.wait();
    late_woken = true;
  });
  io.restart();
  settle(io);
  EXPECT_FALSE(late_woken);
  ev.notify_all();
  settle(io);
  EXPECT_TRUE(late_woken);
}

TEST(WithTimeout, ResultOrNothingAndTheLoserIsCancelled) {
  asio::io_context io;
  redis::aio::Notify never;
  std::optional<int> fast;
  // Starts as true so that false can only come from with_timeout reporting that the time ran out.
  bool slow_done = true;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // The losing one-hour timer has to be cancelled as well, or io.run() below would not return
    // for an hour.
    fast = co_await redis::aio::with_timeout(ready(42), 1h);
    slow_done = co_await redis::aio::with_timeout(park_on(never, 1), 1ms);
  });
  io.restart();
  io.run();  // returns only once the parked waiter was cancelled
  EXPECT_EQ(fast, 42);
  EXPECT_FALSE(slow_done);
}

TEST(Spawn, AbortEndsAParkedTaskAndJoinReturns) {
  asio::io_context io;
  redis::aio::Notify never;
  bool reached_end = false;
  auto h = redis::aio::spawn(io.get_executor(), park_then_set(never, reached_end));
  bool joined = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    co_await h.join();
    joined = true;
  });
  // Parks both the task and the coroutine joining it, so the abort meets a wait already in
  // progress.
  settle(io);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  settle(io);
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(joined);
  EXPECT_FALSE(reached_end);
}

// Aborts itself while it waits on something that cannot be cancelled, then parks.
asio::awaitable<void> abort_then_park(redis::aio::TaskHandle& self, redis::aio::detail::WaitList& list,
                                      std::optional<redis::aio::detail::Wake>& wake) {
  // Only requests the end of the task: the coroutine keeps running through the post, and it is the
  // next park that has to notice the request.
  self.abort();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  redis::aio::detail::Waiter w;
  co_await redis::aio::detail::park(w, list);
  wake = w.wake;
}

TEST(Spawn, AWaitEnteredAfterTheAbortEndsAtOnce) {
  asio::io_context io;
  redis::aio::detail::WaitList list;
  std::optional<redis::aio::detail::Wake> wake;
  // Declared before the spawn because the coroutine holds a reference to it. The body first runs
  // in settle, when the assignment is done and abort() reaches the real task.
  redis::aio::TaskHandle h;
  h = redis::aio::spawn(io.get_executor(), abort_then_park(h, list, wake));
  settle(io);
  // An empty wake would mean that the coroutine is still parked, as nothing in this test ever
  // wakes the list.
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(*wake, redis::aio::detail::Wake::cancelled);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(h.is_finished());
}

TEST(JoinAll, ResultsInGivenOrder) {
  asio::io_context io;
  redis::aio::Notify gate;
  std::vector<int> got;
  run_coro(io, [&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<int>> ops;
    // Completes only after the second operation notifies the gate. Awaiting the operations one
    // after another would hang here and leave got empty.
    ops.push_back(value_after(gate, 1));  // finishes last
    ops.push_back(notify_then(gate, 2));
    ops.push_back(ready(3));
    got = co_await redis::aio::join_all(std::move(ops));
  });
  settle(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsNewReadersBack) {
  asio::io_context io;
  redis::aio::AsyncRwLock lock;
  redis::aio::Notify release_first;
  std::vector<std::string> log;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // The guard is named so that it lives to the end of the coroutine; the lock is released there,
    // after "r1 out" is logged.
    auto g = co_await lock.read();
    log.push_back("r1 in");
    co_await release_first.notified();
    log.push_back("r1 out");
  });
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("r2 in");
  });
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in", "r2 in"}));
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back("w in");
  });
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("r3 in");
  });
  settle(io);
  // The writer waits for r1; r3 arrived after the writer and waits behind it.
  EXPECT_EQ(log.size(), 2u);
  // Starts the whole chain: r1 leaves, the writer gets in, and its guard ends with its coroutine,
  // which admits r3.
  release_first.notify_one();
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in", "r2 in", "r1 out", "w in", "r3 in"}));
}

TEST(AsyncRwLock, ACancelledWaitGetsNoGuardAndLetsOthersIn) {
  asio::io_context io;
  redis::aio::AsyncRwLock lock;
  redis::aio::Notify release;
  // Starts as true so that false proves the writer resumed from write() and found its guard empty.
  bool writer_guard = true;
  bool reader_in = false;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // Holds the lock until release is notified, which forces the writer below to wait.
    auto g = co_await lock.read();
    co_await release.notified();
  });
  settle(io);
  // A writer that gives up while waiting must not keep later readers out.
  auto writer =
      redis::aio::spawn(io.get_executor(), [](redis::aio::AsyncRwLock& l, bool& got) -> asio::awaitable<void> {
        auto g = co_await l.write();
        got = static_cast<bool>(g);
      }(lock, writer_guard));
  settle(io);
  writer.abort();
  settle(io);
  EXPECT_TRUE(writer.is_finished());
  EXPECT_FALSE(writer_guard);
  // The first reader still holds the lock, so this one gets in only if the aborted writer no
  // longer counts as waiting.
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    reader_in = static_cast<bool>(g);
  });
  settle(io);
  EXPECT_TRUE(reader_in);
  // Lets the first reader finish and drop its guard while the lock still exists.
  release.notify_one();
  settle(io);
}

TEST(ManualResetEvent, StaysSetUntilResetAndACancelledWaitSaysSo) {
  asio::io_context io;
  redis::aio::ManualResetEvent ev;
  std::vector<bool> passed;
  auto wait_once = [](redis::aio::ManualResetEvent& e, std::vector<bool>& out) -> asio::awaitable<void> {
    // True when the event was set, false when the wait was cancelled, so a caller can tell the two
    // apart.
    const bool woken = co_await e.wait();
    out.push_back(woken);
  };
  // Set before anyone waits; both coroutines pass because a wait does not use the signal up.
  ev.set();
  run_coro(io, wait_once(ev, passed));
  run_coro(io, wait_once(ev, passed));
  settle(io);
  EXPECT_EQ(passed, (std::vector<bool>{true, true}));
  ev.reset();
  auto waiting = redis::aio::spawn(io.get_executor(), wait_once(ev, passed));
  settle(io);
  EXPECT_EQ(passed.size(), 2u);
  // The cancelled wait still resumes its coroutine, which is how the false gets into passed.
  waiting.abort();
  settle(io);
  EXPECT_EQ(passed, (std::vector<bool>{true, true, false}));
  run_coro(io, wait_once(ev, passed));
  settle(io);
  ev.set();
  settle(io);
  EXPECT_EQ(passed, (std::vector<bool>{true, true, false, true}));
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  using redis::aio::Clock;
  // Read once and passed in, so that the expected time points can be compared exactly.
  auto now = Clock::now();
  struct Case {
    std::chrono::nanoseconds d;
    Clock::time_point want;
  } cases[] = {
      {std::chrono::nanoseconds::zero(), now},
      {-5s, now},
      {2s, now + 2s},
      {std::chrono::nanoseconds::max(), now + redis::aio::FAR_FUTURE},
  };
  for (const auto& c : cases) EXPECT_EQ(redis::aio::deadline_after(now, c.d), c.want) << c.d.count();
  // hours::max() does not fit into nanoseconds, so the conversion has to stop at the largest value
  // instead of wrapping.
  EXPECT_EQ(redis::aio::clamp_duration(std::chrono::hours::max()), std::chrono::nanoseconds::max());
  EXPECT_EQ(redis::aio::clamp_duration(std::chrono::milliseconds(-1)), std::chrono::nanoseconds::zero());
  EXPECT_EQ(redis::aio::clamp_duration(std::chrono::milliseconds(1500)), 1500ms);
  // The seconds alone exceed the range here, whereas 2 s and 5 ns simply add up to 2,000,000,005
  // ns.
  EXPECT_EQ(redis::aio::duration_from_parts(UINT64_MAX, 999'999'999), std::chrono::nanoseconds::max());
  EXPECT_EQ(redis::aio::duration_from_parts(2, 5), 2s + std::chrono::nanoseconds(5));
}

}  // namespace
