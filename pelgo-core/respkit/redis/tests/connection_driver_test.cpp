// The connection and its driver against a scripted server: batching, pairing, time-outs,
// pipelines, the end of the stream, back-pressure and push messages.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_server.hpp"
#include "mux_test_util.hpp"
#include "pipeline.hpp"

namespace {

using namespace mux_test;
using namespace std::chrono_literals;
using test_support::Command;
using test_support::FakeClient;
using test_support::FakeServer;

// Expected by a request that was already handed over when the stream ended, so that its reply can
// no longer come.
const std::string FATAL_RECEIVE =
    "Failed to receive a response due to a fatal error - FatalReceiveError: channel closed";
// Expected by a request made after the stream has closed, which does not get as far as being
// queued.
const std::string FATAL_SEND = "Failed to send the request to the server - FatalSendError: channel closed";

// The driver starts late so that three requests pile up first. The server records a single read,
// and finding all three commands in it shows that they went out together.
TEST(ConnectionDriver, QueuedCommandsShareOneWriteAndRepliesPairInOrder) {
  std::vector<Command> first_read;
  FakeServer server([&](FakeClient& c) {
    first_read = test_support::parse_commands(c.read_some());
    // Three different reply types in one write, so a reply handed to the wrong request is noticed
    // by its type.
    c.send("+OK\r\n:1\r\n$1\r\nx\r\n");
    c.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.start_driver = false});
  std::vector<RespResult<RespValue>> replies(3);
  int done = 0;
  const char* keys[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The index is captured by value because the loop has moved on by the time the coroutine
          // resumes.
          replies[i] = co_await send_packed_command(t.conn, cmd("GET", keys[i]));
          ++done;
        },
        [](std::exception_ptr) {});
  }
  io.poll();  // all three queued before the driver runs
  t.start(io);
  ASSERT_TRUE(run_until(io, [&] { return done == 3; }));
  EXPECT_EQ(first_read, (std::vector<Command>{{"GET", "a"}, {"GET", "b"}, {"GET", "c"}}));
  ASSERT_TRUE(replies[0]);
  EXPECT_TRUE(replies[0]->is<Okay>());
  ASSERT_TRUE(replies[1]);
  // The fallback of -1 turns a reply of another type into a failed comparison and avoids reading
  // through a null pointer.
  EXPECT_EQ(replies[1]->get_if<int64_t>() ? *replies[1]->get_if<int64_t>() : -1, 1);
  EXPECT_EQ(bulk_of(replies[2]), "x");
  finish(io, t);
  server.join();
}

// A request that timed out still has a reply on its way. That reply must be taken off the stream
// and dropped, or the next request would receive it.
TEST(ConnectionDriver, TimedOutRequestLeavesPairingIntact) {
  std::vector<Command> got;
  FakeServer server([&](FakeClient& c) {
    auto slow = c.read_commands(1);  // no answer until the next request arrives
    auto fast = c.read_commands(1);
    got = {slow.at(0), fast.at(0)};
    // Both replies leave together once the second request is in, so the late one arrives first
    // while the second caller is waiting.
    c.send("$4\r\nlate\r\n$4\r\nfast\r\n");
    c.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.response_timeout = 50ms});
  run_body(io, [&]() -> asio::awaitable<void> {
    auto slow = co_await send_packed_command(t.conn, cmd("GET", "slow"));
    EXPECT_FALSE(slow);
    if (!slow) {
      EXPECT_EQ(text(slow.error()), "timed out");
      EXPECT_TRUE(slow.error().is_timeout());
      // A time-out says nothing about the connection, so it must not be classed as a disconnect;
      // the same stream serves the next request.
      EXPECT_FALSE(is_disconnect_error(slow.error()));
    }
    // A copied handle uses the same connection but carries its own time limit, so the second
    // request can wait longer without changing the first handle.
    MultiplexedConnection patient = t.conn;
    patient.response_timeout = 30s;
    auto fast = co_await send_packed_command(patient, cmd("GET", "fast"));
    EXPECT_EQ(bulk_of(fast), "fast");
    EXPECT_FALSE(is_stream_closed(t.conn));
  });
  finish(io, t);
  server.join();
  EXPECT_EQ(got, (std::vector<Command>{{"GET", "slow"}, {"GET", "fast"}}));
}

// The first word of each list opens a command and the rest are pushed onto the one added last. An
// empty list makes at() throw.
CommandPipeline make_pipeline(std::vector<std::vector<std::string_view>> cmds, bool transaction) {
  CommandPipeline p;
  p.is_transaction = transaction;
  for (auto& c : cmds) {
    pipeline_add_command(p, c.at(0));
    for (size_t i = 1; i < c.size(); ++i) pipeline_push_arg(p, c[i]);
  }
  return p;
}

// Runs four pipelines and a PING over one connection, so a reply left unread by one step would be
// taken for the answer to the next.
TEST(ConnectionDriver, PipelinesWithAndWithoutTransaction) {
  std::vector<Command> seen;
  FakeServer server([&](FakeClient& c) {
    auto answer = [&](size_t n, std::string_view bytes) {
      // The server reads the full number of commands before it answers, and a transaction counts
      // two more than its own commands, for MULTI and EXEC.
      for (auto& cmd : c.read_commands(n)) seen.push_back(cmd);
      c.send(bytes);
    };
    // plain pipeline, error reply in the middle
    answer(3, "+OK\r\n-ERR bad thing\r\n$1\r\nv\r\n");
    // transaction: MULTI, 2 commands, EXEC
    answer(4, "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n:5\r\n");
    // transaction with an error while queueing; all four replies are still consumed
    answer(4, "+OK\r\n-ERR wrong\r\n+QUEUED\r\n-EXECABORT Transaction discarded\r\n");
    // EXEC reply holding an error reply is a value
    answer(3, "+OK\r\n+QUEUED\r\n*1\r\n-ERR inner\r\n");
    answer(1, "+PONG\r\n");
    c.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port());
  // Built outside the coroutine: g++ 12 rejects initializer lists inside coroutines.
  auto plain = make_pipeline({{"SET", "k", "v"}, {"BAD"}, {"GET", "k"}}, false);
  auto tx = make_pipeline({{"SET", "k", "v"}, {"INCR", "n"}}, true);
  auto one = make_pipeline({{"INCR", "n"}}, true);
  run_body(io, [&]() -> asio::awaitable<void> {
    // The last two arguments are the replies to skip and the replies to return. A plain pipeline
    // skips none and returns one for each command, and an error among them is an ordinary value.
    auto r1 = co_await send_packed_commands(t.conn, plain, 0, 3);
    EXPECT_TRUE(r1);
    if (r1) {
      EXPECT_EQ(r1->size(), 3u);
      if (r1->size() == 3) {
        EXPECT_TRUE((*r1)[0].is<Okay>());
        EXPECT_TRUE((*r1)[1].is<ServerError>());
        EXPECT_EQ(fmt_value((*r1)[2]), fmt_value(RespValue::bulk("v")));
      }
    }

    // The reply to MULTI and the two QUEUED lines are the three to skip; the single reply returned
    // is the EXEC array with both results.
    auto r2 = co_await send_packed_commands(t.conn, tx, 3, 1);
    EXPECT_TRUE(r2);
    if (r2) {
      EXPECT_EQ(r2->size(), 1u);
      if (!r2->empty()) {
        const Array* exec = (*r2)[0].get_if<Array>();
        EXPECT_TRUE(exec && exec->items.size() == 2);
      }
    }

    // The same transaction again, now with an error among the skipped replies. That first error is
    // the one reported, not the later EXECABORT that follows from it.
    auto r3 = co_await send_packed_commands(t.conn, tx, 3, 1);
    EXPECT_FALSE(r3);
    if (!r3) {
      EXPECT_EQ(r3.error().kind(), RespErrorKind::ResponseError);
      EXPECT_EQ(r3.error().detail(), "wrong");
    }

    // With one command there are two replies to skip. The error sits inside the EXEC array, so the
    // call succeeds and the caller finds it among the items.
    auto r4 = co_await send_packed_commands(t.conn, one, 2, 1);
    EXPECT_TRUE(r4);
    if (r4 && r4->size() == 1) {
      const Array* exec = (*r4)[0].get_if<Array>();
      EXPECT_TRUE(exec && exec->items.size() == 1 && exec->items[0].is<ServerError>());
    }

    // A correct PONG shows that the failed transaction and the others consumed exactly their own
    // replies.
    auto pong = co_await send_packed_command(t.conn, cmd("PING"));
    EXPECT_TRUE(pong && pong->is<SimpleString>());
  });
  finish(io, t);
  server.join();
  // The steps add up to 3 + 4 + 4 + 3 + 1 = 15 commands. The first transaction therefore begins at
  // index 3 and ends at index 6.
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen[3], (Command{"MULTI"}));
  EXPECT_EQ(seen[6], (Command{"EXEC"}));
}

// One way for the server to end the stream, with the error that the oldest waiting request should
// then see.
struct EndCase {
  const char* name;
  std::string last_bytes;  // sent before closing
  // True when the stream ends inside a reply: five bytes are announced and two arrive, so the
  // oldest request gets the parse error and the one behind it the closed channel.
  bool oldest_gets_parse_error;
};

TEST(ConnectionDriver, ServerEndingTheStreamFailsEveryWaitingRequest) {
  const EndCase cases[] = {
      {"clean close", "", false},
      {"reply cut by the close", "$5\r\nab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakeClient& fc) {
      // Both requests are read before the close, so they are waiting for replies and not still
      // queued when the stream ends.
      fc.read_commands(2);
      fc.send(c.last_bytes);
      fc.close();
    });
    asio::io_context io;
    auto t = connect_tcp(io, server.port(), {.protocol = RespProtocol::RESP3, .push_channel = true});
    std::vector<RespResult<RespValue>> results;
    // The requests are spawned in order, so the first result belongs to the older one, whose reply
    // would have been next on the stream.
    for (const char* k : {"a", "b"}) {
      asio::co_spawn(
          io,
          [&, k]() -> asio::awaitable<void> { results.push_back(co_await send_packed_command(t.conn, cmd("GET", k))); },
          [](std::exception_ptr) {});
    }
    ASSERT_TRUE(run_until(io, [&] { return results.size() == 2; }));
    ASSERT_FALSE(results[0]);
    ASSERT_FALSE(results[1]);
    if (c.oldest_gets_parse_error) {
      EXPECT_EQ(results[0].error().kind(), RespErrorKind::ParseError);
    } else {
      EXPECT_EQ(text(results[0].error()), FATAL_RECEIVE);
    }
    EXPECT_EQ(text(results[1].error()), FATAL_RECEIVE);
    EXPECT_TRUE(is_stream_closed(t.conn));
    // Two requests failed, but the end of the connection is reported once, and the failed call
    // further down does not report it again.
    EXPECT_EQ(*t.notified, 1);

    RespResult<RespValue> later;
    // A call on a closed stream fails while sending, which is a different error from losing a
    // reply.
    run_body(io, [&]() -> asio::awaitable<void> { later = co_await send_packed_command(t.conn, cmd("PING")); });
    ASSERT_FALSE(later);
    EXPECT_EQ(text(later.error()), FATAL_SEND);
    EXPECT_EQ(*t.notified, 1);

    // RESP3 owners get one Disconnection notice per failed call that means the server is gone.
    int notices = 0;
    while (auto p = t.pushes->try_receive()) {
      EXPECT_EQ(p->kind.tag, PushKindTag::Disconnection);
      EXPECT_TRUE(p->data.empty());
      ++notices;
    }
    // A clean close gives three notices: two waiting requests and the later PING. With the cut
    // reply the oldest call ends in a parse error, which gives no notice, so two remain.
    EXPECT_EQ(notices, c.oldest_gets_parse_error ? 2 : 3);
    finish(io, t);
    server.join();
  }
}

// The server reads the request but does not answer, so the caller leaves while the connection is
// still healthy. The cancelled call must not look like a lost server.
TEST(ConnectionDriver, RequestItsCallerGaveUpOnGivesNoDisconnectionNotice) {
  FakeServer server([&](FakeClient& fc) {
    fc.read_commands(1);
    fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.protocol = RespProtocol::RESP3, .push_channel = true});
  bool timer_won = false;
  run_body(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The operator waits for whichever side finishes first and cancels the other; index 1 means
    // the timer won and the request was dropped.
    auto winner = co_await (send_packed_command(t.conn, cmd("GET", "k")) || timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
  });
  ASSERT_TRUE(timer_won);
  EXPECT_FALSE(is_stream_closed(t.conn));
  EXPECT_EQ(*t.notified, 0);
  while (auto p = t.pushes->try_receive()) EXPECT_NE(p->kind.tag, PushKindTag::Disconnection);
  finish(io, t);
  server.join();
}

// The channel holds 50 requests. With the driver stopped they all time out in place, and once it
// runs it must skip them and write the one request whose caller is still waiting.
TEST(ConnectionDriver, FiftyFirstSenderWaitsForRoomAndAbandonedRequestsAreNeverWritten) {
  std::vector<Command> received;
  FakeServer server([&](FakeClient& fc) {
    received = fc.read_commands(1);
    fc.send("$4\r\nlast\r\n");
    // Anything else the client wrote would show up here before it closes.
    auto extra = fc.read_commands(1, 200ms);
    received.insert(received.end(), extra.begin(), extra.end());
    fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.response_timeout = 20ms, .start_driver = false});
  int timed_out = 0;
  std::optional<RespResult<RespValue>> last;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await send_packed_command(t.conn, cmd("GET", std::to_string(i)));
          if (!r && r.error().is_timeout()) ++timed_out;
        },
        [](std::exception_ptr) {});
  }
  // This handle has a long limit of its own, since the 20 ms of the shared one would end the
  // request that must survive.
  MultiplexedConnection patient = t.conn;
  patient.response_timeout = 30s;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { last = co_await send_packed_command(patient, cmd("GET", "fifty-first")); },
      [](std::exception_ptr) {});
  // The first fifty give up while they still sit in the channel; the last one is not queued
  // yet, so its time-out has not started.
  ASSERT_TRUE(run_until(io, [&] { return timed_out == 50; }));
  // Giving up does not free a place in the channel: the entries stay until the driver takes them
  // out, which is why the last sender is still held back.
  EXPECT_EQ(t.conn.request_sender.len(), 50u);
  EXPECT_FALSE(last.has_value());
  t.start(io);
  ASSERT_TRUE(run_until(io, [&] { return last.has_value(); }));
  EXPECT_EQ(bulk_of(*last), "last");
  // This copy is a handle too, and the connection closes on its own when the last handle goes, so
  // it is released before the shutdown.
  patient = MultiplexedConnection{};
  finish(io, t);
  server.join();
  EXPECT_EQ(received, (std::vector<Command>{{"GET", "fifty-first"}}));
}

// Time spent waiting for room does not count against the limit, but time spent waiting for the
// reply does. The server holds its replies back to keep the two phases apart.
TEST(ConnectionDriver, ASenderThatWaitedForRoomIsTimedFromWhenItsRequestIsTaken) {
  std::vector<Command> received;
  // Set by the test and polled by the server's thread, so it has to be atomic.
  std::atomic<bool> reply{false};
  FakeServer server([&](FakeClient& fc) {
    received = fc.read_commands(51);
    while (!reply) std::this_thread::sleep_for(1ms);
    std::string replies;
    // The remainder keeps each value to one digit, which matches the fixed length of 1 in the
    // header: request 10 gets 0, request 11 gets 1.
    for (int i = 0; i <= 50; ++i) replies += fmt::format("$1\r\n{}\r\n", i % 10);
    fc.send(replies);
    fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.response_timeout = 30s, .start_driver = false});
  std::vector<std::string> answers(51);
  int done = 0;
  // The index and limit are parameters, so each coroutine keeps its own copies. The captures live
  // in the lambda object, which therefore has to outlast the coroutines it started.
  auto request = [&](int i, std::chrono::nanoseconds limit) -> asio::awaitable<void> {
    MultiplexedConnection h = t.conn;
    h.response_timeout = limit;
    auto r = co_await send_packed_command(h, cmd("GET", std::to_string(i)));
    answers[i] = r ? bulk_of(r) : text(r.error());
    ++done;
  };
  // These fill the 50 places first, so the request spawned next finds no room.
  for (int i = 0; i < 50; ++i) asio::co_spawn(io, request(i, 30s), asio::detached);
  asio::co_spawn(io, request(50, 50ms), asio::detached);
  // Far longer than the last one's limit: it has not started while the request waits for room.
  auto until = std::chrono::steady_clock::now() + 200ms;
  ASSERT_TRUE(run_until(io, [&] { return std::chrono::steady_clock::now() > until; }));
  // After 200 ms the last request has waited four times its 50 ms limit and still has not timed
  // out.
  EXPECT_EQ(done, 0);
  t.start(io);
  // The replies are still withheld, so the one call that can finish is the one with the short
  // limit, whose clock began when its request was taken.
  ASSERT_TRUE(run_until(io, [&] { return done == 1; }));
  EXPECT_EQ(answers[50], "timed out");
  reply = true;
  ASSERT_TRUE(run_until(io, [&] { return done == 51; }));
  // The server answers the timed-out request as well; its reply is discarded and the other fifty
  // keep their own.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[i], std::to_string(i % 10)) << i;
  EXPECT_FALSE(is_stream_closed(t.conn));
  finish(io, t);
  server.join();
  ASSERT_EQ(received.size(), 51u);
  // Unlike the abandoned requests of the previous test, this one was written, because its caller
  // was still waiting when the driver took it.
  EXPECT_EQ(received.back(), (Command{"GET", "50"}));
}

TEST(ConnectionDriver, PushMessagesAreForwardedWhileAReplyIsAwaited) {
  FakeServer server([&](FakeClient& fc) {
    fc.read_commands(1);
    // The push message comes ahead of the reply in one write, so the driver must tell them apart
    // by type and not by position.
    fc.send(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n$1\r\nv\r\n");
    fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.protocol = RespProtocol::RESP3, .push_channel = true});
  run_body(io, [&]() -> asio::awaitable<void> {
    auto r = co_await send_packed_command(t.conn, cmd("GET", "k"));
    EXPECT_EQ(bulk_of(r), "v");
  });
  auto p = t.pushes->try_receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind.tag, PushKindTag::Message);
  // The first of the three elements became the kind, which leaves the channel name and the payload
  // as data.
  ASSERT_EQ(p->data.size(), 2u);
  EXPECT_EQ(fmt_value(p->data[1]), fmt_value(RespValue::bulk("hi")));
  finish(io, t);
  server.join();
}

// In RESP3 a subscribe command is answered by push messages, so the driver has to count some
// pushes as replies while leaving others alone.
TEST(ConnectionDriver, SubscriptionConfirmationsAnswerOnlyTheirOwnRequest) {
  FakeServer server([&](FakeClient& fc) {
    fc.read_commands(1);  // SUBSCRIBE a b
    // One command naming two channels is confirmed twice, and both confirmations together settle
    // that single request.
    fc.send(">3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n>3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n");
    fc.read_commands(1);  // PING
    fc.send("+PONG\r\n");
    fc.read_commands(1);  // GET k, with a server-sent sunsubscribe before its reply
    // Nobody asked for this confirmation, so it goes to the push channel and the GET keeps waiting
    // for its own reply.
    fc.send(">3\r\n$12\r\nsunsubscribe\r\n$1\r\ns\r\n:0\r\n$1\r\nv\r\n");
    fc.read_commands(1);  // UNSUBSCRIBE (all)
    // The command named no channel, yet two confirmations come back, one for each subscription;
    // the count falling to 0 marks the last.
    fc.send(">3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:1\r\n>3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:0\r\n");
    fc.read_commands(1);  // PING
    fc.send("+PONG\r\n");
    fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port(), {.protocol = RespProtocol::RESP3, .push_channel = true});
  run_body(io, [&]() -> asio::awaitable<void> {
    auto sub = co_await send_packed_command(t.conn, cmd("SUBSCRIBE", "a", "b"));
    EXPECT_TRUE(sub && sub->is<Push>());
    // If the second confirmation were taken for a reply of its own, this PING would receive it in
    // place of PONG.
    auto pong = co_await send_packed_command(t.conn, cmd("PING"));
    EXPECT_EQ(pong ? fmt_value(*pong) : "error", fmt_value(RespValue::simple("PONG")));
    auto get = co_await send_packed_command(t.conn, cmd("GET", "k"));
    EXPECT_EQ(bulk_of(get), "v");
    auto unsub = co_await send_packed_command(t.conn, cmd("unsubscribe"));
    EXPECT_TRUE(unsub && unsub->is<Push>());
    pong = co_await send_packed_command(t.conn, cmd("PING"));
    EXPECT_EQ(pong ? fmt_value(*pong) : "error", fmt_value(RespValue::simple("PONG")));
  });
  std::vector<PushKindTag> kinds;
  while (auto p = t.pushes->try_receive()) kinds.push_back(p->kind.tag);
  // Confirmations that settled a request are forwarded as well, so all five pushes appear in the
  // order sent: two, the unrequested one, then two.
  EXPECT_EQ(kinds, (std::vector<PushKindTag>{PushKindTag::Subscribe, PushKindTag::Subscribe, PushKindTag::SUnsubscribe,
                                             PushKindTag::Unsubscribe, PushKindTag::Unsubscribe}));
  finish(io, t);
  server.join();
}

TEST(ConnectionDriver, DroppingAllHandlesDeliversInFlightRepliesThenCloses) {
  bool client_closed = false;
  FakeServer server([&](FakeClient& fc) {
    fc.read_commands(1);
    fc.send("$5\r\nstill\r\n");
    client_closed = fc.wait_for_close();
  });
  asio::io_context io;
  auto t = connect_tcp(io, server.port());
  // The request is built by hand, because a call through the handle would keep a handle alive
  // while it waits.
  auto [reply_tx, reply_rx] = make_oneshot<RespResult<RespValue>>();
  std::string bytes;
  encode_command(bytes, cmd("GET", "k"), 0);
  QueuedRequest req{std::move(bytes), std::move(reply_tx), std::nullopt, false, std::nullopt};
  ASSERT_TRUE(t.conn.request_sender.try_send(req));
  // From here nothing can send any more, but the request already queued is still owed its reply.
  t.conn = MultiplexedConnection{};  // the only handle
  std::optional<RespResult<RespValue>> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await reply_rx.receive();
        if (r) reply = std::move(*r);
      },
      [](std::exception_ptr) {});
  // Waits for both, since the driver may finish before the receiving coroutine has stored the
  // reply.
  ASSERT_TRUE(run_until(io, [&] { return t.driver_task.is_finished() && reply.has_value(); }));
  // The server's thread sets the flag checked below, so it is joined first.
  server.join();
  EXPECT_EQ(bulk_of(*reply), "still");
  EXPECT_TRUE(client_closed);
  // Closing because the handles are gone is an orderly end and is not reported as a lost
  // connection.
  EXPECT_EQ(*t.notified, 0);
}

}  // namespace
