// The connection handle's own rules (push forwarding, disconnect errors, subscription
// pairing) and a real server under many concurrent tasks.
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "mux_test_util.hpp"
#include "redis_server.hpp"

namespace {

using namespace mux_test;
using namespace std::chrono_literals;

// Checks first the parts that need no traffic: the shared push slot, the classing of errors, the
// reading of subscription commands and the defaults of a fresh handle. The last test puts a live
// server under load. The rule tests walk a table in a loop and print the row's value on a
// mismatch. The server test spawns its tasks on one io_context, drives them through the mux_test
// helpers and finishes the handle before the io_context goes away.
RespValue push_of(PushKindTag kind, std::vector<RespValue> data) {
  return RespValue(Push{PushKind{kind, {}}, std::move(data)});
}

TEST(PushManager, ForwardsCopiesOnlyToAnInstalledLiveSender) {
  PushManager pm;
  PushManager shared = pm;                                                          // copies share the slot
  forward_push_message(pm, push_of(PushKindTag::Message, {RespValue::bulk("x")}));  // no sender: no effect
  EXPECT_FALSE(has_push_sender(shared));

  {
    auto [tx, rx] = PushChannel::create(UNBOUNDED);
    install_push_sender(shared, std::move(tx));
    EXPECT_TRUE(has_push_sender(pm));
    // A value that is not a push is dropped, so the first receive below yields the Other push and
    // the second finds the channel empty.
    forward_push_message(pm, RespValue::bulk("not a push"));
    forward_push_message(pm, push_of(PushKindTag::Other, {RespValue::integer(1)}));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind.tag, PushKindTag::Other);
    EXPECT_EQ(got->data.size(), 1u);
    EXPECT_FALSE(rx.try_receive());
  }  // the owner's receiver is gone
  forward_push_message(pm, push_of(PushKindTag::Message, {}));
  EXPECT_FALSE(has_push_sender(pm));  // the first message after that empties the slot

  // An emptied slot can be filled again. The sender goes in through one copy and the message
  // through the other, so the two must still share it.
  auto [tx2, rx2] = PushChannel::create(UNBOUNDED);
  install_push_sender(pm, std::move(tx2));
  forward_push_message(shared, push_of(PushKindTag::Invalidate, {}));
  auto got = rx2.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind.tag, PushKindTag::Invalidate);
}

// Errors of a lost connection count as disconnects, in std and asio error codes alike; a timeout,
// a refused connect and an error reply do not.
TEST(MultiplexedConnection, DisconnectErrors) {
  struct Case {
    RespError e;
    bool want;
  } cases[] = {
      {send_failed_error(QueuedRequest{}), true},
      {fatal_receive_error(), true},
      {RespError::described(RespErrorKind::FatalReceiveError, "x"), true},
      {RespError::with_detail(RespErrorKind::ResponseError, "x", "y"), false},
      {RespError::extension("WEIRD", "thing"), false},
      {RespError::io(std::make_error_code(std::errc::connection_reset)), true},
      {RespError::io(std::make_error_code(std::errc::broken_pipe)), true},
      {RespError::io(boost::system::error_code(boost::asio::error::eof)), true},
      {RespError::io(boost::system::error_code(boost::asio::error::connection_reset)), true},
      {timed_out_error(), false},
      {RespError::io(std::make_error_code(std::errc::connection_refused)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disconnect_error(c.e), c.want) << fmt_error(c.e);
  EXPECT_EQ(fmt_error(timed_out_error()), "timed out");
}

// The name is matched whole and without regard to case, and the channel count is the number of
// arguments after it. SUBSCRIBE a b gives Subscribe with 2; a bare UNSUBSCRIBE still gives a
// request, with 0.
TEST(MultiplexedConnection, SubscriptionRequestsOfCommands) {
  struct Case {
    Cmd c;
    std::optional<PushKindTag> kind;
    size_t channels;
  } cases[] = {
      {cmd("SUBSCRIBE", "a", "b"), PushKindTag::Subscribe, 2},
      {cmd("psubscribe", "p*"), PushKindTag::PSubscribe, 1},
      {cmd("SSubscribe", "s"), PushKindTag::SSubscribe, 1},
      {cmd("UNSUBSCRIBE"), PushKindTag::Unsubscribe, 0},
      {cmd("PUNSUBSCRIBE", "p*"), PushKindTag::PUnsubscribe, 1},
      {cmd("SUNSUBSCRIBE", "s", "t"), PushKindTag::SUnsubscribe, 2},
      {cmd("SUBSCRIBE"), std::nullopt, 0},  // refused by the server with an ordinary error
      {cmd("PUBLISH", "a", "b"), std::nullopt, 0},
      {cmd("GET", "SUBSCRIBE"), std::nullopt, 0},
      {cmd("SUBSCRIB", "a"), std::nullopt, 0},
      {cmd("PUNSUBSCRIBES", "a"), std::nullopt, 0},
      {cmd("", "SUBSCRIBE"), std::nullopt, 0},
      {Cmd{}, std::nullopt, 0},
      {[] {
         // The first argument is a cursor, so there is no name to match even though SUBSCRIBE
         // follows.
         Cmd c;
         cmd_push_cursor(c);
         cmd_push_arg(c, "SUBSCRIBE");
         return c;
       }(),
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto s = subscription_request_of(c.c);
    // Fatal on a mismatch, because the block below dereferences c.kind once s holds a value.
    ASSERT_EQ(s.has_value(), c.kind.has_value()) << fmt_cmd(c.c);
    if (s) {
      EXPECT_EQ(s->kind, *c.kind);
      EXPECT_EQ(s->channels, c.channels);
    }
  }
}

// The io_context is not run here, so the handle is judged just as it was built.
TEST(MultiplexedConnection, NewConnectionDefaults) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  auto parts = new_multiplexed_connection(make_tcp_stream(std::move(s)), {});
  EXPECT_EQ(parts.connection.response_timeout, 2s);
  EXPECT_FALSE(is_stream_closed(parts.connection));
  EXPECT_FALSE(has_push_sender(parts.connection.push_manager));
  MultiplexedConnectionParams huge;
  huge.response_timeout = std::chrono::nanoseconds::max();
  asio::ip::tcp::socket s2(io);
  auto p2 = new_multiplexed_connection(make_tcp_stream(std::move(s2)), std::move(huge));
  EXPECT_EQ(p2.connection.response_timeout, std::chrono::nanoseconds::max());
}

// Each task alternates SET and GET and awaits the reply before its next command, so up to 100
// requests are pending at once on one socket. Keys and values carry the task number and i / 2: in
// task 4, i = 6 sets k:4:3 to v:4:3 and i = 7 reads it back. A reply handed to the wrong task
// would show as a different value.
TEST(MultiplexedConnectionRealServer, HundredTasksOfMixedCommandsOnOneHandle) {
  test_support::RedisServer server;
  asio::io_context io;
  // The largest timeout saturates instead of overflowing the deadline.
  auto t = connect_tcp(io, server.port(), {.response_timeout = std::chrono::nanoseconds::max()});
  constexpr int TASKS = 100;
  constexpr int PER_TASK = 1000;
  // Plain variables suffice, as this thread alone runs the io_context and the tasks interleave
  // just at co_await.
  int finished = 0;
  int wrong = 0;
  std::string first_wrong;
  for (int task = 0; task < TASKS; ++task) {
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          for (int i = 0; i < PER_TASK; ++i) {
            std::string key = "k:" + std::to_string(task) + ":" + std::to_string(i / 2);
            std::string value = "v:" + std::to_string(task) + ":" + std::to_string(i / 2) + std::string(i % 7, '.');
            if (i % 2 == 0) {
              value = "v:" + std::to_string(task) + ":" + std::to_string(i / 2);
              auto r = co_await send_packed_command(t.conn, cmd("SET", key, value));
              if (!r || !r->is<Okay>()) {
                // The post-increment yields zero for the first mismatch alone, so later ones are
                // counted without replacing its text.
                if (!wrong++) first_wrong = r ? fmt_value(*r) : fmt_error(r.error());
              }
            } else {
              auto r = co_await send_packed_command(t.conn, cmd("GET", key));
              std::string want = "v:" + std::to_string(task) + ":" + std::to_string(i / 2);
              if (bulk_of(r) != want) {
                if (!wrong++) first_wrong = key + " -> " + bulk_of(r);
              }
            }
          }
          // Not reached when the body throws: the completion handler drops the exception, and the
          // run then fails on its 120 s guard.
          ++finished;
        },
        [](std::exception_ptr) {});
  }
  ASSERT_TRUE(run_until(
      io, [&] { return finished == TASKS; }, 120s));
  EXPECT_EQ(wrong, 0) << first_wrong;
  // Runs the driver to its end while the io_context and the server still exist.
  finish(io, t);
}

}  // namespace
