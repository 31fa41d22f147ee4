// End to end over the local socket against a real server: the connection request, many
// requests at once, the in-flight limit, broken input, pushes and a peer that goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>

#include "client_statistics.hpp"
#include "socket_driver.hpp"

namespace pelgo {
namespace {

using namespace socket_driver;

// All tests here share one server and one listener, so keys written by one test are still there
// for the next. Key names therefore carry a prefix that keeps the tests apart.
class SocketConnection : public ServerSuite<SocketConnection> {
 public:
  static constexpr const char* TEMP_DIR = "pelgo-socket-e2e";
  static constexpr const char* SOCKET_NAME = "e2e.sock";

 protected:
  // A connected driver whose connection request was answered with OK.
  std::unique_ptr<Driver> connect(ConnectionRequest req) {
    auto d = std::make_unique<Driver>(listener_->path());
    d->send(req);
    auto r = d->next();
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; the
    // test goes on with the driver even after a failure.
    EXPECT_TRUE(r && r->has_constant_response() && r->callback_index() == 0)
        << (r ? r->DebugString() : std::string("no response"));
    return d;
  }
  std::unique_ptr<Driver> connect() { return connect(connection_to(*server_)); }
};

// Collects `n` Responses by callback index; each index must come exactly once.
std::map<uint32_t, Response> collect(Driver& d, size_t n) {
  std::map<uint32_t, Response> out;
  for (size_t i = 0; i < n; ++i) {
    auto r = d.next();
    // Stops at the first missing response, since each further call could wait the full PATIENCE
    // again.
    if (!r) {
      ADD_FAILURE() << "only " << out.size() << " of " << n << " responses";
      break;
    }
    // A repeated index is not inserted, so the map also ends up smaller than n and the callers'
    // size check fails.
    EXPECT_TRUE(out.emplace(r->callback_index(), *r).second) << "second response for " << r->callback_index();
  }
  return out;
}

// Replies may arrive in any order, so they are matched by callback index. Each value contains its
// own number, which exposes an answer given to the wrong request.
TEST_F(SocketConnection, AThousandConcurrentRequestsEachGetTheirOwnAnswer) {
  auto d = connect();
  constexpr uint32_t REQUESTS = 1000;
  std::string sets;
  for (uint32_t i = 1; i <= REQUESTS; ++i)
    sets += frame(command(i, RequestType::Set, {"key:" + std::to_string(i), "value:" + std::to_string(i)}));
  d->send_raw(sets);
  auto set_replies = collect(*d, REQUESTS);
  ASSERT_EQ(set_replies.size(), REQUESTS);
  for (auto& [i, r] : set_replies) EXPECT_TRUE(r.has_constant_response()) << i << ": " << value_text(r);

  std::string gets;
  for (uint32_t i = 1; i <= REQUESTS; ++i)
    gets += frame(command(REQUESTS + i, RequestType::Get, {"key:" + std::to_string(i)}));
  d->send_raw(gets);
  auto get_replies = collect(*d, REQUESTS);
  ASSERT_EQ(get_replies.size(), REQUESTS);
  for (auto& [index, r] : get_replies) {
    // Gets are numbered from 1001, so index 1001 must bring value:1. The check also keeps the
    // unsigned subtraction below from wrapping.
    ASSERT_GT(index, REQUESTS);
    EXPECT_EQ(value_text(r), "value:" + std::to_string(index - REQUESTS));
  }
}

TEST_F(SocketConnection, ReplyKinds) {
  auto d = connect();
  struct Case {
    CommandRequest request;
    std::string expected;
  };
  // The rows build on each other: Incr turns the "1" of the first row into 2, and LPUSH fails
  // because that key holds a string.
  const Case cases[] = {
      {command(1, RequestType::Set, {"kinds:a", "1"}), "OK"},
      {command(2, RequestType::Get, {"kinds:missing"}), "nil"},
      {command(3, RequestType::Incr, {"kinds:a"}), "2"},
      {custom(4, {"LPUSH", "kinds:a", "x"}),
       "error: WRONGTYPE: Operation against a key holding the wrong kind of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    d->send(c.request);
    auto r = d->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->callback_index(), c.request.callback_index());
    EXPECT_EQ(value_text(*r), c.expected);
  }
}

// Requests sent one at a time are taken by one runner in turn, so each finds what the one
// before left behind: a command that could not be built, a routed one, one whose routing name
// comes from its words, one whose buffers outgrew what a runner keeps, a database switch.
TEST_F(SocketConnection, EachRequestInTurnIsAnsweredOnItsOwn) {
  auto d = connect();
  const std::string large(10000, 'x');
  struct Case {
    CommandRequest request;
    std::string expected;
  };
  // The order of the rows is part of the test. Row 2 gets a closing error, yet row 3 must still be
  // served on the same connection. Row 9 moves to database 1, where turn:a does not exist, so row
  // 10 reads nil; row 11 goes back to database 0 by a custom command and row 12 finds the value
  // again.
  const Case cases[] = {
      {command(1, RequestType::Set, {"turn:a", "1"}), "OK"},
      {command(2, static_cast<RequestType>(123456), {"turn:a"}), "closing: Received invalid request type: 123456"},
      {command(3, RequestType::Get, {"turn:a"}), "1"},
      {routed(command(4, RequestType::Get, {"turn:a"}), command_request::AllPrimaries), "1"},
      {custom(5, {"GET", "turn:a"}), "1"},
      {command(6, RequestType::Set, {"turn:large", large}), "OK"},
      {command(7, RequestType::Get, {"turn:large"}), large},
      {command(8, RequestType::Get, {"turn:a"}), "1"},
      {command(9, RequestType::Select, {"1"}), "OK"},
      {command(10, RequestType::Get, {"turn:a"}), "nil"},
      {custom(11, {"SELECT", "0"}), "OK"},
      {command(12, RequestType::Get, {"turn:a"}), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.callback_index());
    d->send(c.request);
    auto r = d->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->callback_index(), c.request.callback_index());
    EXPECT_EQ(value_text(*r), c.expected);
  }
}

TEST_F(SocketConnection, InFlightLimitAndEmptyRequest) {
  auto req = connection_to(*server_);
  // With a single slot, one blocked command is enough to reach the limit.
  req.set_inflight_requests_limit(1);
  auto d = connect(req);

  // A request that fails before it is performed gives its slot back.
  d->send(command(1, static_cast<RequestType>(123456)));
  auto unknown = d->next();
  ASSERT_TRUE(unknown);
  // Either kind of error will do; what counts is that the slot is free again for the BLPOP below.
  EXPECT_TRUE(unknown->has_request_error() || unknown->has_closing_error()) << unknown->DebugString();

  // A timeout of 0 makes BLPOP wait until an element arrives, so it holds the only slot for as
  // long as the test needs.
  d->send(custom(2, {"BLPOP", "inflight:list", "0"}));
  d->send(command(3, RequestType::Get, {"inflight:other"}));
  // The refusal overtakes the blocked command, so index 3 is answered before index 2.
  auto refused = d->next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->callback_index(), 3u);
  ASSERT_TRUE(refused->has_request_error());
  EXPECT_EQ(refused->request_error().kind(), response::Unspecified);
  EXPECT_EQ(refused->request_error().message(), "Reached maximum inflight requests");

  // Pushed over a separate raw connection, which the client's limit does not touch; this is what
  // lets the BLPOP finish.
  raw().command({"LPUSH", "inflight:list", "v"});
  auto popped = d->next();
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->callback_index(), 2u);
  ASSERT_TRUE(popped->has_value_address());
  auto v = take_value(popped->value_address());
  ASSERT_TRUE(v);
  EXPECT_EQ(redis::fmt_value(*v), redis::fmt_value(redis::RespValue::array(
                                      {redis::RespValue::bulk("inflight:list"), redis::RespValue::bulk("v")})));

  // Only the callback index is set, with no command in the request. The closing error comes back
  // under that index, not under CLOSING_INDEX.
  CommandRequest empty;
  empty.set_callback_index(4);
  d->send(empty);
  auto closing = d->next();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->callback_index(), 4u);
  EXPECT_EQ(closing->closing_error(), "Received empty request");
}

TEST_F(SocketConnection, BrokenFirstFramesCloseWithAClosingError) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The first case announces one byte of body, 0x0F, which as a protobuf tag means field 1 with
  // wire type 7, a type that does not exist. In the second, all ten bytes have the continuation
  // bit set, so the length never ends.
  const Case cases[] = {
      {"undecodable message", std::string("\x01\x0F", 2)},
      {"length prefix that can never be valid", std::string(10, '\xFF')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, because the core closes the one before.
    Driver d(listener_->path());
    d.send_raw(c.bytes);
    auto r = d.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(r->closing_error().rfind("Socket listener closed due to UnhandledError(", 0), 0u) << r->closing_error();
    // The closing error must be the last thing written before the end of the stream.
    EXPECT_TRUE(d.closed_silently());
  }
}

// The same endless length prefix as above, but after a successful connection request, so it is the
// command reader that meets it.
TEST_F(SocketConnection, ABrokenCommandFrameClosesTheConnection) {
  auto d = connect();
  d->send_raw(std::string(10, '\xFF'));
  auto r = d->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
  EXPECT_FALSE(r->closing_error().empty());
  EXPECT_TRUE(d->closed_silently());
}

TEST_F(SocketConnection, ClosingBeforeTheConnectionRequestWritesNothing) {
  Driver d(listener_->path());
  // Closes only the writing half: the core sees the end of the stream, while the driver could
  // still read anything it wrote.
  shutdown(d.fd(), SHUT_WR);
  EXPECT_TRUE(d.closed_silently());
}

TEST_F(SocketConnection, UnreachableServerFailsTheCreation) {
  ConnectionRequest req;
  auto* a = req.add_addresses();
  a->set_host("127.0.0.1");
  // A port with no listener, so the connection attempt fails instead of waiting.
  a->set_port(static_cast<uint32_t>(test_support::free_port()));
  Driver d(listener_->path());
  d.send(req);
  auto r = d.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
  EXPECT_EQ(r->closing_error().rfind("Connection error: ", 0), 0u) << r->closing_error();
  EXPECT_TRUE(d.closed_silently());
}

TEST_F(SocketConnection, AStoppedServerTimesTheCreationOut) {
  test_support::RedisServer stopped;
  // A stopped process still has its TCP connections completed by the kernel, but it answers
  // nothing, so the creation hangs after connecting instead of being refused.
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  auto req = connection_to(stopped);
  req.set_connection_timeout(20000);  // longer than the creation's own deadline
  Driver d(listener_->path());
  d.send(req);
  auto r = d.next();
  // Resumed before any further assertion can leave the test, so that the server is not destroyed
  // while stopped.
  kill(stopped.pid(), SIGCONT);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
  EXPECT_EQ(r->closing_error(), "Connection error: Timeout");
}

TEST_F(SocketConnection, ACommandBehindTheConnectionRequestIsServed) {
  Driver d(listener_->path());
  // One write carries the connection request, a whole Set and the first three bytes of a Get.
  // Bytes read past the connection request must reach the command reader, and the partial frame
  // must be kept until the rest arrives.
  d.send_raw(frame(connection_to(*server_)) + frame(command(7, RequestType::Set, {"behind", "yes"})) +
             frame(command(8, RequestType::Get, {"behind"})).substr(0, 3));
  auto ok = d.next();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->has_constant_response());
  EXPECT_EQ(ok->callback_index(), 0u);
  auto set = d.next();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->callback_index(), 7u);
  EXPECT_TRUE(set->has_constant_response());
  // The rest of the half-sent request completes it.
  d.send_raw(frame(command(8, RequestType::Get, {"behind"})).substr(3));
  auto get = d.next();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->callback_index(), 8u);
  EXPECT_EQ(value_text(*get), "yes");
}

TEST_F(SocketConnection, LazyConnectAnswersAtOnceAndCreatesOnFirstRequest) {
  auto req = connection_to(*server_);
  req.set_lazy_connect(true);
  auto d = connect(req);
  // The first command needs the server, so its nil shows that a client was created by then and
  // used.
  d->send(command(1, RequestType::Get, {"lazy:missing"}));
  auto r = d->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(value_text(*r), "nil");
}

TEST_F(SocketConnection, SubscriptionsDeliverPushes) {
  auto req = connection_to(*server_);
  (*req.mutable_pubsub_subscriptions()->mutable_channels_or_patterns_by_type())[0].add_channels_or_patterns("news");
  auto d = connect(req);
  // The subscription is made during the connect; a publish then reaches this connection.
  std::optional<redis::RespValue> message;
  // A publish without a subscriber is lost, so it is repeated until one arrives: at most 200
  // rounds, each ending after 50 ms without a response.
  for (int attempt = 0; attempt < 200 && !message; ++attempt) {
    raw().command({"PUBLISH", "news", "hello"});
    while (auto r = d->next(std::chrono::milliseconds(50))) {
      ASSERT_TRUE(r->is_push());
      EXPECT_EQ(r->callback_index(), 0u);
      ASSERT_TRUE(r->has_value_address());
      auto v = take_value(r->value_address());
      ASSERT_TRUE(v);
      auto* push = v->get_if<redis::Push>();
      ASSERT_TRUE(push);
      // Pushes of other kinds, such as the confirmation of the subscription, are read and dropped.
      if (push->kind.tag == redis::PushKindTag::Message) {
        // push points into *v, so it must not be used after this move.
        message = std::move(*v);
        break;
      }
    }
  }
  ASSERT_TRUE(message);
  // The kind is stored apart from the data, which leaves just the channel and the payload.
  const auto& data = message->get_if<redis::Push>()->data;
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(redis::fmt_value(data[0]), redis::fmt_value(redis::RespValue::bulk("news")));
  EXPECT_EQ(redis::fmt_value(data[1]), redis::fmt_value(redis::RespValue::bulk("hello")));
}

// Clients end some time after their driver closes, so counts left by earlier tests need time to
// fall. This gives up silently after PATIENCE; callers must check the counts themselves.
void wait_for_no_clients() {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while ((logger_core::total_clients() != 0 || logger_core::total_connections() != 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(SocketConnection, PeerClosingWithRequestsInFlight) {
  wait_for_no_clients();
  ASSERT_EQ(logger_core::total_clients(), 0u);
  // Compared with this starting count rather than with zero, since earlier tests may have left
  // values that they never took.
  size_t values_before = live_address_count(AddressKind::ReplyValue);
  {
    auto d = connect();
    d->send(command(1, RequestType::Set, {"inflight:value", std::string(1000, 'x')}));
    ASSERT_TRUE(d->next());
    EXPECT_EQ(logger_core::total_clients(), 1u);
    std::string burst;
    for (uint32_t i = 0; i < 100; ++i) burst += frame(command(10 + i, RequestType::Get, {"inflight:value"}));
    // The server holds the replies until this peer is gone, so none of them can be delivered.
    raw().command({"CLIENT", "PAUSE", "300"});
    // The block ends right after this write, which destroys the driver and closes the socket while
    // the Gets are still waiting for the paused server.
    d->send_raw(burst);
  }
  wait_for_no_clients();
  EXPECT_EQ(logger_core::total_clients(), 0u);
  EXPECT_EQ(logger_core::total_connections(), 0u);
  // Replies that could not be delivered were freed, not leaked.
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  // A reply may be freed only after the client counts have dropped, so this needs a wait of its
  // own.
  while (live_address_count(AddressKind::ReplyValue) != values_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(live_address_count(AddressKind::ReplyValue), values_before);
  // The listener still serves.
  auto again = connect();
  again->send(command(1, RequestType::Get, {"inflight:missing"}));
  auto r = again->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(value_text(*r), "nil");
}

}  // namespace
}  // namespace pelgo
