// Helpers for tests that drive a MultiplexedConnection over a loopback socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "aio/connection_driver.hpp"
#include "aio/socket_stream.hpp"
#include "cmd.hpp"

namespace mux_test {

namespace asio = boost::asio;
using namespace redis;
using namespace redis::aio;

// Connects a MultiplexedConnection to a loopback port and drives it from the test's own thread.
// connect_tcp opens the socket, builds the handle with its driver and, unless told otherwise,
// spawns the driver. The test then pumps the io_context with run_until or run_body, and finish
// drops the handle and waits for the driver. The notifier counts reports in an integer that its
// clones and TestConnection share, so a test can read how often a disconnect was reported.
struct CountingNotifier : DisconnectNotifier {
  explicit CountingNotifier(std::shared_ptr<int> c) : count(std::move(c)) {}
  void notify_disconnect() override { ++*count; }
  asio::awaitable<void> wait_for_disconnect_with_timeout(std::chrono::nanoseconds) override { co_return; }
  std::unique_ptr<DisconnectNotifier> clone_disconnect_notifier() const override {
    return std::make_unique<CountingNotifier>(count);
  }
  std::shared_ptr<int> count;
};

struct Options {
  std::chrono::nanoseconds response_timeout = std::chrono::seconds(10);
  RespProtocol protocol = RespProtocol::RESP2;
  bool push_channel = false;
  // With false the driver stays in TestConnection until the test calls start.
  bool start_driver = true;
};

// Declared ahead of finish, which needs run_until_finished. The default guard stands here alone,
// since a default argument may not be repeated at the definition.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds guard = std::chrono::seconds(30));
inline bool run_until_finished(asio::io_context& io, const TaskHandle& h);

struct TestConnection {
  MultiplexedConnection conn;
  std::unique_ptr<ConnectionDriver> driver;  // until started
  TaskHandle driver_task;
  std::shared_ptr<int> notified = std::make_shared<int>(0);
  std::optional<PushChannel::Receiver> pushes;

  // Call it once: the driver is moved out, and finish takes the null pointer as the sign that
  // there is a task to wait for.
  void start(asio::io_context& io) { driver_task = spawn(io.get_executor(), run_connection_driver(std::move(driver))); }
};

// Drops the test's handle and lets the driver finish, so no task outlives the io_context.
inline void finish(asio::io_context& io, TestConnection& t) {
  t.conn = MultiplexedConnection{};
  // A driver still held here was not spawned, so there is no task to wait for.
  if (!t.driver) {
    EXPECT_TRUE(run_until_finished(io, t.driver_task));
  }
}

inline TestConnection connect_tcp(asio::io_context& io, int port, Options o = {}) {
  asio::ip::tcp::socket s(io);
  // Blocks until connected and throws on failure, so the io_context need not run yet.
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // Small requests go out at once instead of being held back to be merged.
  s.set_option(asio::ip::tcp::no_delay(true));
  TestConnection t;
  MultiplexedConnectionParams p;
  p.response_timeout = o.response_timeout;
  p.protocol = o.protocol;
  p.disconnect_notifier = std::make_unique<CountingNotifier>(t.notified);
  if (o.push_channel) {
    auto [tx, rx] = PushChannel::create(UNBOUNDED);
    p.push_sender = std::move(tx);
    // The receiver is kept with the connection, because a forward to a dead receiver empties the
    // slot.
    t.pushes.emplace(std::move(rx));
  }
  auto parts = new_multiplexed_connection(make_tcp_stream(std::move(s)), std::move(p));
  t.conn = std::move(parts.connection);
  use_connection_push_manager(t.conn);
  t.driver = std::move(parts.driver);
  if (o.start_driver) t.start(io);
  return t;
}

// Variadic rather than an initializer list: g++ 12 rejects those inside coroutines.
template <class... Words>
Cmd cmd(const Words&... words) {
  // The first word is the command's name. Words must convert to std::string_view, so numbers are
  // passed as text.
  Cmd c;
  (cmd_push_arg(c, std::string_view(words)), ...);
  return c;
}

// Runs the io_context until `done` holds (a guard ends a hung test instead of blocking ctest).
inline bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds guard) {
  // An io_context that ran out of work is stopped, and its run calls return at once until it is
  // restarted; hence the restart here and after each step.
  io.restart();
  auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    // Looked at between handlers, so a handler that blocks is not cut short.
    if (std::chrono::steady_clock::now() > until) return false;
    // The 50 ms bound brings control back to done and the guard even when no handler becomes
    // ready.
    io.run_one_for(std::chrono::milliseconds(50));
    io.restart();
  }
  return true;
}

inline bool run_until_finished(asio::io_context& io, const TaskHandle& h) {
  return run_until(io, [&] { return h.is_finished(); });
}

// Spawns `body` and runs until it has finished.
template <class F>
void run_body(asio::io_context& io, F body) {
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    // Set before the rethrow, which leaves through run_one_for and so carries the body's exception
    // out to the test.
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(run_until(io, [&] { return finished; }));
}

inline std::string text(const RespError& e) { return fmt_error(e); }

// Outcomes other than a bulk string come back in angle brackets, so a comparison with the expected
// text fails and prints what arrived.
inline std::string bulk_of(const RespResult<RespValue>& r) {
  if (!r) return "<error " + fmt_error(r.error()) + ">";
  if (auto* b = r->get_if<BulkString>()) return b->bytes;
  return "<" + fmt_value(*r) + ">";
}

}  // namespace mux_test
