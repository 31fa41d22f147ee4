// Request and blocking-command deadlines against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "client/client.hpp"
#include "client_test_util.hpp"

namespace {

using namespace client_test;
using pelgo::client::CoreClient;
using test_support::RawConnection;
using test_support::RedisServer;

// One server serves the suite, while each test picks its own request timeout for its client. Keys
// start with deadline: and differ between tests, because data stays on the server.
class DeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_support::ServerOptions opts;
    // The server refuses DEBUG unless it is started with this option, and DEBUG SLEEP is what
    // makes it stall.
    opts.extra_args = {"--enable-debug-command", "yes"};
    server_ = new RedisServer(opts);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  template <class Body>
  void with_client(uint32_t request_timeout_ms, Body body) {
    auto config = config_for(*server_);
    config.request_timeout = request_timeout_ms;
    client_test::with_new_client(io_, std::move(config), body);
  }

  static RedisServer* server_;
  IoThread io_;
};

RedisServer* DeadlineTest::server_ = nullptr;

// The timeout is 200 ms and the server sleeps for 500 ms, so the client gives up about 300 ms
// before the reply arrives.
TEST_F(DeadlineTest, RequestTimeoutEndsTheRequestButNotTheConnection) {
  with_client(200, [](CoreClient client) -> asio::awaitable<void> {
    auto id = co_await pelgo::client::core_send_command(client, cmd("CLIENT", "ID"));
    EXPECT_TRUE(id);
    auto slept = co_await pelgo::client::core_send_command(client, cmd("DEBUG", "SLEEP", "0.5"));
    EXPECT_FALSE(slept);
    // Ends the body here on an unexpected success, since the checks below read the error.
    if (slept) co_return;
    EXPECT_EQ(redis::fmt_error(slept.error()), "timed out");
    EXPECT_EQ(slept.error().io_error(), std::errc::timed_out);
    EXPECT_EQ(pelgo::client::request_error_message(slept.error()), "timed out");
    // Once the server is free again, the late reply is dropped and the next request gets its
    // own reply on the same connection.
    co_await sleep_ms(600);
    auto ping = co_await pelgo::client::core_send_command(client, cmd("PING"));
    EXPECT_TRUE(ping) << redis::fmt_error(ping.error());
    if (ping) {
      EXPECT_EQ(text_of(*ping), "PONG");
    }
    // The server gives every connection its own id and doesn't reuse them, so an equal id proves
    // that the client didn't reconnect after the timeout.
    auto again = co_await pelgo::client::core_send_command(client, cmd("CLIENT", "ID"));
    EXPECT_TRUE(again && id && values_equal(*again, *id));
  });
}

// With a 100 ms request timeout, BLPOP for 1 second gets a deadline of 1.5 s from its argument and
// the 500 ms extension. The server's nil comes after about 1 s, inside that limit. Nothing may
// push to deadline:empty, or the reply would be a list.
TEST_F(DeadlineTest, BlockingCommandsUseTheirOwnTimeout) {
  with_client(100, [](CoreClient client) -> asio::awaitable<void> {
    // One second of blocking is far past the request timeout and still answered.
    auto popped = co_await pelgo::client::core_send_command(client, cmd("BLPOP", "deadline:empty", "1"));
    EXPECT_TRUE(popped) << redis::fmt_error(popped.error());
    if (popped) {
      EXPECT_TRUE(popped->is<redis::Nil>()) << redis::fmt_value(*popped);
    }

    // A negative timeout fails with the error of the timeout parser, before any deadline could
    // apply.
    auto bad = co_await pelgo::client::core_send_command(client, cmd("BLPOP", "deadline:empty", "-1"));
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().description(), "Timeout cannot be negative");
      EXPECT_EQ(bad.error().detail(), "Received timeout = -1.");
    }
  });
}

// A timeout of 0 means no deadline at all, so the request must outlast the 100 ms limit until the
// push comes after about a second.
TEST_F(DeadlineTest, BlockingWithoutTimeoutWaitsForThePush) {
  std::thread pusher([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The push needs its own connection, as the client's is held by the blocked BLPOP. The lambda
    // captures nothing, since server_ is static.
    auto raw = RawConnection::tcp(server_->host(), server_->port());
    raw.command({"LPUSH", "deadline:list", "pushed"});
  });
  with_client(100, [](CoreClient client) -> asio::awaitable<void> {
    auto popped = co_await pelgo::client::core_send_command(client, cmd("BLPOP", "deadline:list", "0"));
    EXPECT_TRUE(popped) << redis::fmt_error(popped.error());
    if (!popped) co_return;
    // BLPOP answers with the key and then the value, so the pushed text is item 1.
    const auto* arr = popped->get_if<redis::Array>();
    EXPECT_TRUE(arr && arr->items.size() == 2 && text_of(arr->items[1]) == "pushed") << redis::fmt_value(*popped);
  });
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread terminates the program.
  pusher.join();
}

}  // namespace
