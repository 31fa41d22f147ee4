// Child tasks released one by one in a chosen order: what the owner takes, in which order, and
// which children end cancelled.
#include "aio/child_tasks.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "aio/notify.hpp"
#include "aio/task.hpp"

namespace {

namespace asio = boost::asio;
using redis::aio::ChildTasks;

// The three markers are negative, so they differ from the values the tests give to ordinary
// children and pass neither predicate used below (above 100, equal to zero).
constexpr int CANCELLED = -1;
constexpr int THREW = -2;
// A child given this value throws once released.
constexpr int THROWS = -3;

// One child: it finishes when released, with its value.
struct Child {
  // The child sleeps on this until the test releases it or its task is cancelled.
  redis::aio::Notify go;
  bool ended = false;
  bool cancelled = false;
};

// The child is held by reference, so it must outlive the coroutine. A false from notified() is
// taken as cancellation, and the child then still returns a value, CANCELLED, instead of throwing.
asio::awaitable<int> child_task(Child& c, int value) {
  const bool woken = co_await c.go.notified();
  c.ended = true;
  if (!woken) {
    c.cancelled = true;
    co_return CANCELLED;
  }
  if (value == THROWS) throw std::runtime_error("child failed");
  co_return value;
}

struct Family {
  // The children are created once and the vector is not resized later, which keeps the references
  // held by the running coroutines valid.
  explicit Family(size_t n) : children(n) {}
  asio::io_context io;
  std::vector<Child> children;

  // Child i gets values[i], so an index reported by ChildTasks is also an index into children.
  // There must be at least as many children as values. The last argument turns an exception of a
  // child into the value THREW.
  ChildTasks<int> start(const std::vector<int>& values) {
    std::vector<asio::awaitable<int>> tasks;
    for (size_t i = 0; i < values.size(); ++i) tasks.push_back(child_task(children[i], values[i]));
    return ChildTasks<int>(io.get_executor(), std::move(tasks), [](std::exception_ptr) { return THREW; });
  }
  // A poll that runs out of work leaves the context stopped, and without the restart the next poll
  // would return at once. Polling runs what is ready and does not block, so unreleased children
  // stay asleep.
  void settle() {
    io.restart();
    io.poll();
  }
  // Releases the children in `order`, letting everything run after each.
  void release(const std::vector<size_t>& order) {
    // Settling after each release lets one child finish before the next is woken. Releasing them
    // all first would leave the completion order to the scheduler.
    for (size_t i : order) {
      children[i].go.notify_one();
      settle();
    }
  }
  // The indices come out ascending, whatever the order of cancellation, so expected lists must be
  // sorted.
  std::vector<size_t> cancelled() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < children.size(); ++i)
      if (children[i].cancelled) out.push_back(i);
    return out;
  }
};

// co_spawn keeps the callable alive as long as its coroutine, so lambdas with captures may be
// passed. An exception from the coroutine is thrown again out of the poll in settle and so reaches
// the test.
template <class F>
void run_coro(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(ChildTasks, ResultsComeInTheOrderTheChildrenFinish) {
  const std::vector<std::vector<size_t>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    Family f(4);
    std::vector<size_t> indices;
    std::vector<int> values;
    bool drained = false;
    run_coro(f.io, [&]() -> asio::awaitable<void> {
      auto tasks = f.start({10, 11, 12, 13});
      // An empty result from next() means that every child has been taken, which is the only way
      // out of this loop.
      for (;;) {
        auto done = co_await tasks.next();
        if (!done) break;
        indices.push_back(done->index);
        values.push_back(done->value);
      }
      drained = tasks.running() == 0;
    });
    // This starts the owner and brings the children to their wait before the first release.
    f.settle();
    f.release(order);
    EXPECT_EQ(indices, order);
    std::vector<int> want;
    // Child i returns 10 + i, so the order 2, 0, 3, 1 must give 12, 10, 13, 11.
    for (size_t i : order) want.push_back(10 + static_cast<int>(i));
    EXPECT_EQ(values, want);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(f.cancelled().empty());
  }
}

TEST(ChildTasks, FirstAcceptedTakesTheFirstTakerAndCancelsTheRest) {
  struct Case {
    const char* name;
    std::vector<int> values;
    std::vector<size_t> order;  // release order; children after the decision stay unreleased
    std::optional<size_t> picked;
    bool accepted;
    std::vector<size_t> cancelled;
  };
  // Accepted: a value above 100.
  const Case cases[] = {
      {"the first taker wins", {1, 150, 200}, {0, 1, 2}, 1, true, {2}},
      {"completion order decides, not list order", {150, 1, 200}, {2, 0, 1}, 2, true, {0, 1}},
      {"no taker: the last to finish", {1, 2, 3}, {2, 0, 1}, 1, false, {}},
      {"a throwing child counts by its mapped result", {THROWS, 150}, {0, 1}, 1, true, {}},
      {"no children", {}, {}, std::nullopt, false, {}},
  };
  // In the first case child 0 gives 1 and is passed over, child 1 gives 150 and wins, and child 2
  // is cancelled. In the throwing case child 0 counts as THREW, which is not above 100, so child 1
  // wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Family f(c.values.size());
    std::optional<ChildTasks<int>::Pick> pick;
    bool decided = false;
    run_coro(f.io, [&]() -> asio::awaitable<void> {
      auto tasks = f.start(c.values);
      const auto above_100 = [](int v) { return v > 100; };
      pick = co_await tasks.first_accepted(above_100);
      decided = true;
      // Waits for the cancelled children to end too, so that their flags are set before the test
      // reads them.
      co_await tasks.join();
    });
    f.settle();
    for (size_t i : c.order) {
      // Once the choice is made nothing more is released, so the remaining children can end only
      // by being cancelled. With no children the first settle already decides.
      if (decided) break;
      f.children[i].go.notify_one();
      f.settle();
    }
    ASSERT_TRUE(decided);
    ASSERT_EQ(pick.has_value(), c.picked.has_value());
    if (pick) {
      EXPECT_EQ(pick->finished.index, *c.picked);
      EXPECT_EQ(pick->accepted, c.accepted);
    }
    EXPECT_EQ(f.cancelled(), c.cancelled);
  }
}

TEST(ChildTasks, AllUnlessGivesListOrderOrStopsAtTheFirstStopper) {
  struct Case {
    const char* name;
    std::vector<int> values;
    std::vector<size_t> order;
    std::vector<int> all;           // when none stops
    std::optional<size_t> stopped;  // the child that stopped the wait
    std::vector<size_t> cancelled;
  };
  // Stops: a zero.
  const Case cases[] = {
      {"list order whatever the completion order", {1, 2, 3}, {2, 0, 1}, {1, 2, 3}, std::nullopt, {}},
      {"the first stopper in completion order", {0, 5, 0}, {1, 2, 0}, {}, 2, {0}},
      {"a thrown exception is a value like any other", {THROWS, 4}, {1, 0}, {THREW, 4}, std::nullopt, {}},
  };
  // In the stopping case child 1 gives 5 and the wait goes on, then child 2 gives 0 and stops it.
  // Child 0 would also have given 0 but is cancelled first, so the reported index is 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Family f(c.values.size());
    // The optional tells whether the wait is over. Inside it is either the list of all values or,
    // as the error, the child that stopped the wait.
    std::optional<std::expected<std::vector<int>, ChildTasks<int>::Finished>> got;
    run_coro(f.io, [&]() -> asio::awaitable<void> {
      auto tasks = f.start(c.values);
      const auto zero = [](int v) { return v == 0; };
      got = co_await tasks.all_unless(zero);
    });
    f.settle();
    for (size_t i : c.order) {
      if (got) break;
      f.children[i].go.notify_one();
      f.settle();
    }
    ASSERT_TRUE(got.has_value());
    if (c.stopped) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().index, *c.stopped);
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.all);
    }
    EXPECT_EQ(f.cancelled(), c.cancelled);
  }
}

TEST(ChildTasks, OneChildCanBeCancelledAlone) {
  Family f(3);
  std::vector<std::pair<size_t, int>> got;
  // It lives outside the coroutine so that the test body can call cancel() and finished() while
  // the owner waits in next(). Being declared after the family, it is destroyed before it.
  std::optional<ChildTasks<int>> tasks;
  run_coro(f.io, [&]() -> asio::awaitable<void> {
    tasks.emplace(f.start({7, 8, 9}));
    for (;;) {
      auto done = co_await tasks->next();
      if (!done) break;
      got.emplace_back(done->index, done->value);
    }
  });
  f.settle();
  tasks->cancel(1);
  // The child sees the cancellation only when the context runs, so finished(1) is checked after
  // this.
  f.settle();
  EXPECT_TRUE(tasks->finished(1));
  EXPECT_FALSE(tasks->finished(0));
  f.release({2, 0});
  tasks->cancel(2);  // finished: nothing happens
  f.settle();
  // The cancelled child is delivered like any other result, and first because it ended first. Then
  // come 9 and 7 in release order.
  EXPECT_EQ(got, (std::vector<std::pair<size_t, int>>{{1, CANCELLED}, {2, 9}, {0, 7}}));
  EXPECT_EQ(f.cancelled(), (std::vector<size_t>{1}));
}

TEST(ChildTasks, AnOwnerThatGoesAwayCancelsTheChildrenStillRunning) {
  // Cancelled while it waits for a result, and dropped before it took every result.
  for (const bool abort_owner : {true, false}) {
    SCOPED_TRACE(abort_owner ? "owner cancelled" : "owner returned early");
    Family f(3);
    bool owner_threw = false;
    // The lambda captures nothing and takes its state as parameters, because the lambda object is
    // a temporary while its parameters are kept in the coroutine frame. The references point to
    // locals that outlive the owner's work.
    auto owner =
        redis::aio::spawn(f.io.get_executor(), [](Family& fam, bool early, bool& threw) -> asio::awaitable<void> {
          // The tasks belong to the owner's frame, so an early return and an exception both
          // destroy them, and that must cancel the children.
          auto tasks = fam.start({1, 2, 3});
          try {
            auto first = co_await tasks.next();
            EXPECT_TRUE(first.has_value());
            if (early) co_return;
            auto second = co_await tasks.next();
            ADD_FAILURE() << "a second result came: " << second.has_value();
          } catch (const boost::system::system_error& e) {
            threw = e.code() == asio::error::operation_aborted;
            // Thrown again so that the owner task ends by the abort and not as if it had returned
            // normally.
            throw;
          }
        }(f, !abort_owner, owner_threw));
    f.settle();
    // With the first result the early owner returns at once, while the other goes on to wait for a
    // second one that only the abort can end.
    f.release({0});
    if (abort_owner) {
      owner.abort();
      f.settle();
    }
    EXPECT_TRUE(owner.is_finished());
    EXPECT_EQ(owner_threw, abort_owner);
    EXPECT_EQ(f.cancelled(), (std::vector<size_t>{1, 2}));
  }
}

}  // namespace
