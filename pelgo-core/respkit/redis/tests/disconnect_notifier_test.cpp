// The disconnect notifier of the standalone and cluster clients: one stored permit shared by
// every clone, taken by the next wait, even a zero one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "aio/disconnect_notifier.hpp"
#include "aio/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::aio::DisconnectNotifier;
using redis::aio::SharedDisconnectNotifier;
using redis::aio::TaskHandle;

constexpr std::chrono::nanoseconds AN_HOUR = 1h;

asio::awaitable<void> wait_once(DisconnectNotifier& n, std::chrono::nanoseconds limit) {
  co_await n.wait_for_disconnect_with_timeout(limit);
}

// Spawns one wait; the handle says when it has ended.
TaskHandle start_wait(asio::io_context& io, DisconnectNotifier& n, std::chrono::nanoseconds limit) {
  return redis::aio::spawn(io.get_executor(), wait_once(n, limit));
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// How long a wait took, run to its end.
std::chrono::steady_clock::duration timed_wait(asio::io_context& io, DisconnectNotifier& n,
                                               std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  TaskHandle h = start_wait(io, n, limit);
  io.restart();
  while (!h.is_finished() && std::chrono::steady_clock::now() - start < 30s) io.run_one_for(50ms);
  EXPECT_TRUE(h.is_finished());
  return std::chrono::steady_clock::now() - start;
}

TEST(DisconnectNotifier, OneStoredPermitSharedByClones) {
  asio::io_context io;
  SharedDisconnectNotifier original;
  auto clone = original.clone_disconnect_notifier();

  // Reported before anyone waits: the next wait, through another clone, ends at once.
  original.notify_disconnect();
  TaskHandle first = start_wait(io, *clone, AN_HOUR);
  settle(io);
  EXPECT_TRUE(first.is_finished());

  // Two reports store one permit: the second wait runs until its limit.
  clone->notify_disconnect();
  original.notify_disconnect();
  EXPECT_LT(timed_wait(io, original, AN_HOUR), 5s);
  EXPECT_GE(timed_wait(io, original, 200ms), 150ms);

  // A wake-up through one clone ends a wait through another, even one without a usable limit.
  TaskHandle waiting = start_wait(io, *clone, std::chrono::nanoseconds::max());
  settle(io);
  EXPECT_FALSE(waiting.is_finished());
  original.notify_disconnect();
  settle(io);
  EXPECT_TRUE(waiting.is_finished());
}

TEST(DisconnectNotifier, ZeroWaitTakesTheStoredPermit) {
  asio::io_context io;
  SharedDisconnectNotifier n;
  TaskHandle nothing_stored = start_wait(io, n, 0ns);
  settle(io);
  EXPECT_TRUE(nothing_stored.is_finished());

  n.notify_disconnect();
  TaskHandle takes_it = start_wait(io, n, 0ns);
  settle(io);
  EXPECT_TRUE(takes_it.is_finished());
  // The permit is gone: a later wait runs to its limit.
  EXPECT_GE(timed_wait(io, n, 200ms), 150ms);
}

TEST(DisconnectNotifier, ReleasingAWaitingCloneKeepsTheNotification) {
  asio::io_context io;
  SharedDisconnectNotifier n;
  TaskHandle waiting;
  {
    auto clone = n.clone_disconnect_notifier();
    waiting = start_wait(io, *clone, AN_HOUR);
    settle(io);
  }
  n.notify_disconnect();
  settle(io);
  EXPECT_TRUE(waiting.is_finished());
}

}  // namespace
