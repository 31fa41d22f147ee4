// What a multiplexed connection's requests wait with: the shared deadline queue and batched
// wakes.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/deadline_queue.hpp"
#include "aio/oneshot.hpp"
#include "aio/wait_list.hpp"
#include "fake_server.hpp"
#include "mux_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mux_test;
using test_support::Command;
using test_support::FakeClient;
using test_support::FakeServer;

// A wait limited by a deadline queue; records its name when it ends by time-out. With `start`,
// the limit counts from there instead of from the moment the wait begins.
asio::awaitable<void> limited_wait(DeadlineQueue& q, std::chrono::nanoseconds limit, std::string name,
                                   std::vector<std::string>& expired, std::shared_ptr<detail::Waiter*> handle = {},
                                   std::optional<Clock::time_point> start = std::nullopt) {
  detail::WaitList list;
  detail::Waiter w;
  DeadlineQueue::Entry e;
  if (handle) *handle = &w;
  auto ex = co_await asio::this_coro::executor;
  if (start)
    q.add_at(e, w, limit, *start + limit, ex);
  else
    q.add(e, w, limit, ex);
  co_await detail::park(w, list);
  if (w.wake == detail::Wake::timed_out) {
    EXPECT_TRUE(e.expired());
    expired.push_back(name);
  }
}

TEST(DeadlineQueue, WaitsWithDifferentLimitsExpireInDeadlineOrder) {
  asio::io_context io;
  auto q = std::make_shared<DeadlineQueue>();
  std::vector<std::string> expired;
  // Added in this order; the queue must order them by deadline across lanes, and keep the
  // order of equal limits. "early" arrives last with the earliest deadline, so the armed
  // timer has to move forward.
  const std::pair<const char*, std::chrono::milliseconds> waits[] = {
      {"d80", 80ms}, {"a20", 20ms}, {"c60", 60ms}, {"b40", 40ms}, {"a20-second", 20ms}, {"e100", 100ms}, {"early", 5ms},
  };
  // One start for all, so that a slow start of one wait cannot reorder the deadlines.
  const auto start = Clock::now();
  for (auto& [name, limit] : waits)
    asio::co_spawn(io, limited_wait(*q, limit, name, expired, {}, start), asio::detached);
  io.run();
  EXPECT_EQ(expired, (std::vector<std::string>{"early", "a20", "a20-second", "b40", "c60", "d80", "e100"}));
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(q->armed_for(), Clock::time_point::max());
}

TEST(DeadlineQueue, WaitsThatEndInTimeNeverExpire) {
  asio::io_context io;
  auto q = std::make_shared<DeadlineQueue>();
  std::vector<std::string> expired;
  auto first = std::make_shared<detail::Waiter*>(nullptr);
  auto third = std::make_shared<detail::Waiter*>(nullptr);
  asio::co_spawn(io, limited_wait(*q, 30ms, "first", expired, first), asio::detached);
  asio::co_spawn(io, limited_wait(*q, 30ms, "second", expired), asio::detached);
  asio::co_spawn(io, limited_wait(*q, 10ms, "third", expired, third), asio::detached);
  // Ends the first and the third (the head of each lane) before any deadline passes.
  asio::post(io, [&] {
    detail::complete(**first, detail::Wake::woken);
    detail::complete(**third, detail::Wake::woken);
  });
  io.run();
  EXPECT_EQ(expired, (std::vector<std::string>{"second"}));
  EXPECT_EQ(q->size(), 0u);
}

TEST(DeadlineQueue, EntriesOutliveTheirQueue) {
  asio::io_context io;
  auto q = std::make_shared<DeadlineQueue>();
  detail::Waiter w;
  DeadlineQueue::Entry e;
  q->add(e, w, 1h, io.get_executor());
  EXPECT_TRUE(e.linked());
  q.reset();
  EXPECT_FALSE(e.linked());
  io.run();  // the cancelled timer's handler finds the queue gone
}

TEST(DeadlineQueue, ResponseTimeoutsOfOneConnectionEndInOrderAndLateRepliesAreDropped) {
  std::vector<Command> got;
  FakeServer server([&](FakeClient& c) {
    got = c.read_commands(3);
    // The client sends the fourth only after the two short ones gave up; every reply is
    // sent late, in order, and only those still waited for may be taken.
    auto more = c.read_commands(1);
    got.insert(got.end(), more.begin(), more.end());
    c.send("$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n");
    c.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.response_timeout = 30s});
  std::vector<std::string> order;
  int done = 0;
  auto request = [&](std::chrono::nanoseconds limit, std::string key) -> asio::awaitable<void> {
    MultiplexedConnection h = t.conn;
    h.response_timeout = limit;
    auto r = co_await send_packed_command(h, cmd("GET", key));
    order.push_back(key + "=" + (r ? bulk_of(r) : text(r.error())));
    ++done;
  };
  asio::co_spawn(io, request(60ms, "a"), asio::detached);
  asio::co_spawn(io, request(20ms, "b"), asio::detached);
  asio::co_spawn(io, request(30s, "c"), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return done == 2; }));
  asio::co_spawn(io, request(30s, "d"), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return done == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"b=timed out", "a=timed out", "c=c", "d=d"}));
  EXPECT_FALSE(is_stream_closed(t.conn));
  finish(io, t);
  server.join();
  EXPECT_EQ(got, (std::vector<Command>{{"GET", "a"}, {"GET", "b"}, {"GET", "c"}, {"GET", "d"}}));
}

asio::awaitable<void> park_and_record(detail::WaitList& list, int id, std::vector<int>& woke, bool throw_after) {
  detail::Waiter w;
  co_await detail::park(w, list);
  woke.push_back(id);
  if (throw_after) throw std::runtime_error("task failed");
}

// `n` tasks parked on `list` in order; the second one throws once woken.
void park_tasks(asio::io_context& io, detail::WaitList& list, std::vector<int>& woke, int n) {
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, park_and_record(list, i, woke, i == 1), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  io.poll();
}

TEST(ResumeBatch, WakesLeaveTogetherInOrderAndSurviveAThrowingHandler) {
  asio::io_context io;
  detail::WaitList list;
  std::vector<int> woke;
  park_tasks(io, list, woke, 5);
  ASSERT_EQ(woke.size(), 0u);
  {
    detail::ResumeBatch batch;
    detail::complete_all(list, detail::Wake::woken);
    // Nothing runs inline while the batch is open.
    EXPECT_TRUE(woke.empty());
  }
  // The second task's completion handler throws out of run(), as it would without batching;
  // the tasks woken after it still run.
  EXPECT_THROW(io.run(), std::runtime_error);
  io.restart();
  io.run();
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ResumeBatch, AnInlineBatchRunsItsWakesOnCloseAndKeepsTheirExceptionsFromItsOpener) {
  asio::io_context io;
  detail::WaitList list;
  std::vector<int> woke;
  park_tasks(io, list, woke, 3);
  // Opened away from the loop's thread, the batch cannot run anything inline: it posts.
  {
    detail::ResumeBatch batch(detail::ResumeBatch::Close::run_inline);
    detail::complete_front(list, detail::Wake::woken);
  }
  EXPECT_TRUE(woke.empty());
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{0}));
  std::vector<int> seen_by_opener;
  bool opener_done = false;
  asio::post(io, [&] {
    {
      detail::ResumeBatch batch(detail::ResumeBatch::Close::run_inline);
      detail::complete_all(list, detail::Wake::woken);
      EXPECT_EQ(woke.size(), 1u);
    }
    seen_by_opener = woke;
    opener_done = true;
  });
  // The second task throws after recording itself; the opener still finishes, and the
  // exception leaves run() afterwards.
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_TRUE(opener_done);
  EXPECT_EQ(seen_by_opener, (std::vector<int>{0, 1, 2}));
  io.restart();
  io.run();
}

}  // namespace

TEST(ResumeBatch, WorkLeftForTheCloseRunsOnceAfterTheWakesItWaitsFor) {
  asio::io_context io;
  detail::WaitList list;
  std::vector<int> woke;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, park_and_record(list, i, woke, false), asio::detached);
  io.poll();
  struct Seen {
    std::vector<int>* woke;
    std::vector<std::vector<int>> at_close;
  };
  auto seen = std::make_shared<Seen>(Seen{&woke, {}});
  const detail::ResumeBatch::AtClose record = [](const std::shared_ptr<void>& arg) {
    auto* s = static_cast<Seen*>(arg.get());
    s->at_close.push_back(*s->woke);
  };
  const detail::ResumeBatch::AtClose fail = [](const std::shared_ptr<void>&) { throw std::runtime_error("flush"); };
  // Without an open batch, or away from the loop's thread, the caller has to post the work.
  EXPECT_FALSE(detail::ResumeBatch::at_close(io.get_executor(), record, seen));
  {
    detail::ResumeBatch batch;
    EXPECT_FALSE(detail::ResumeBatch::at_close(io.get_executor(), record, seen));
  }
  bool opener_done = false;
  asio::post(io, [&] {
    {
      detail::ResumeBatch batch(detail::ResumeBatch::Close::run_inline);
      detail::complete_all(list, detail::Wake::woken);
      EXPECT_TRUE(detail::ResumeBatch::at_close(io.get_executor(), fail, seen));
      EXPECT_TRUE(detail::ResumeBatch::at_close(io.get_executor(), record, seen));
      {
        // A nested batch leaves its work to the outermost one.
        detail::ResumeBatch inner(detail::ResumeBatch::Close::run_inline);
        EXPECT_TRUE(detail::ResumeBatch::at_close(io.get_executor(), record, seen));
      }
      EXPECT_TRUE(seen->at_close.empty());
    }
    opener_done = true;
  });
  // The failing work throws out of run() afterwards, not out of the batch's opener; the work
  // queued after it still runs, once each, after every wake.
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_TRUE(opener_done);
  EXPECT_EQ(seen->at_close, (std::vector<std::vector<int>>{{0, 1, 2}, {0, 1, 2}}));
  io.restart();
  io.run();
  EXPECT_EQ(seen->at_close.size(), 2u);
}
