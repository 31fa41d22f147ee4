// The pairing of replies to requests, fed decoded items the way the connection's driver feeds
// it, with no socket: each case is a script of requests, replies and stream events, and the
// log of what the driver would carry out.
#include "reply_pairing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "parser.hpp"

namespace redis {
namespace {

// Declared ahead because brief_list and brief call each other: an array is rendered through
// brief_list, whose items go back through brief.
std::string brief(const RespValue& v);

// An empty list gives [], so the result has its two brackets whatever the items; the push form
// below relies on that when it strips them.
std::string brief_list(const ValueList& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + brief(items[i]);
  return s + "]";
}

// The description is left out, so the expected logs depend on the kind and the detail alone: a
// reset stream reads IoError reset.
std::string brief(const RespError& e) { return std::string(error_kind_name(e.kind())) + " " + e.detail(); }

// Short enough to keep a table readable: :1, 'x', +PONG, OK, [..], Subscribe(..), -ResponseError x.
std::string brief(const RespValue& v) {
  if (const int64_t* n = v.get_if<int64_t>()) return ":" + std::to_string(*n);
  if (const BulkString* b = v.get_if<BulkString>()) return "'" + b->bytes + "'";
  if (const SimpleString* s = v.get_if<SimpleString>()) return "+" + s->text;
  if (v.is<Okay>()) return "OK";
  if (v.is<Nil>()) return "nil";
  if (const Array* a = v.get_if<Array>()) return brief_list(a->items);
  if (const Push* p = v.get_if<Push>()) {
    std::string kind;
    fmt_push_kind(kind, p->kind);
    const std::string data = brief_list(p->data);
    // Cuts the outer brackets off the rendered list so that the data sits in parentheses: ['ch',
    // 'hi'] becomes Message('ch', 'hi'), and empty data becomes ().
    return kind + "(" + data.substr(1, data.size() - 2) + ")";
  }
  if (v.is<ServerError>()) {
    // The conversion is handed the error as an rvalue while v is const, so it gets the error of a
    // clone.
    RespValue copy = clone_value(v);
    return "-" + brief(server_error_into_error(std::move(*copy.get_if<ServerError>())));
  }
  return fmt_value(v);
}

// The prefix tells the two places of an error apart: "error " means the request itself failed,
// while a leading "-" marks an error reply kept as a value inside a successful outcome.
std::string brief(const RespResult<RespValue>& r) { return r ? brief(*r) : "error " + brief(r.error()); }

// One line of a script.
struct Event {
  // Decides which other fields run reads: expect uses name, expects and offset, reply uses name,
  // failure uses error, and end uses none.
  enum class Kind { expect, reply, failure, end } kind;
  std::string name;  // expect: the request's name; reply: its RESP bytes
  ReplyExpectation expects;
  std::optional<size_t> offset;  // expect: a pipeline whose caller keeps what follows this many replies
  // The initializer lets the helpers for the other kinds leave the error out; run reads it for a
  // failure alone.
  RespError error = RespError::described(RespErrorKind::IoError, "none");
};

Event request(std::string name, ReplyExpectation e = {}, std::optional<size_t> offset = {}) {
  return Event{Event::Kind::expect, std::move(name), e, offset};
}
// The count covers every reply the server sends, not just the wanted ones: MULTI; SET; INCR; EXEC
// counts 4, for +OK, two +QUEUED and the EXEC array.
Event pipeline(std::string name, size_t replies, bool transaction, std::optional<size_t> offset = {}) {
  return request(std::move(name), ReplyExpectation{replies, transaction, std::nullopt}, offset);
}
// A channel count of 0 stands for an unsubscribe from everything, which is complete when a
// confirmation reports 0 remaining and not after a number of confirmations.
Event subscription(std::string name, PushKindTag kind, size_t channels) {
  return request(std::move(name), ReplyExpectation{std::nullopt, false, SubscriptionRequest{kind, channels}});
}
Event reply(std::string resp) { return Event{Event::Kind::reply, std::move(resp), {}, {}}; }
Event failure(RespError e) { return Event{Event::Kind::failure, "", {}, {}, std::move(e)}; }
Event end_of_stream() { return Event{Event::Kind::end, "", {}, {}}; }

const RespError RESET = RespError::io(std::make_error_code(std::errc::connection_reset), "reset");

// The input must hold exactly one complete reply, with nothing left over. ASSERT cannot be used in
// a function that returns a value, so a bad script line records a failure and goes on with a
// default value.
RespValue decode_one(const std::string& resp) {
  ReplyParserState st;
  std::string_view in = resp;
  auto r = decode_reply(in, st, true);
  EXPECT_TRUE(r && r->has_value() && in.empty()) << "not one reply: " << resp;
  return r && r->has_value() ? std::move(**r) : RespValue{};
}

// Runs a script as the driver would: a push is forwarded, an answer goes to the oldest
// request still waiting.
std::vector<std::string> run(const std::vector<Event>& script) {
  ReplyPairing pairing;
  struct Waiting {
    std::string name;
    std::optional<size_t> offset;
  };
  // Mirrors the queue inside the pairing, oldest first: a request enters when expect accepts it
  // and leaves when a step says it is answered. The pairing knows expectations, not names, so the
  // names for the log live here.
  std::vector<Waiting> waiting;
  std::vector<std::string> log;
  for (const Event& e : script) {
    PairingStep step;
    RespResult<RespValue> item;
    switch (e.kind) {
      case Event::Kind::expect:
        // A refused request must not be queued here, or the two queues would differ in length and
        // later answers would go to the wrong name.
        if (pairing.expect(e.expects)) {
          waiting.push_back({e.name, e.offset});
        } else {
          log.push_back(e.name + " refused");
        }
        // Leaves the switch and skips the logging below, which has meaning only after pair has
        // filled in step.
        continue;
      case Event::Kind::reply:
        item = decode_one(e.name);
        // The item is read again after this call, because pair may replace it: on the last reply
        // of a pipeline it holds the collected list, and for a failed transaction its first error.
        step = pairing.pair(item);
        break;
      case Event::Kind::failure:
        item = fail(e.error);
        step = pairing.pair(item);
        break;
      case Event::Kind::end:
        // From here on the pairing drops replies, pushes and errors and refuses new requests. The
        // requests still waiting are reported by the script runner itself, since no step is
        // returned for them.
        pairing.end();
        for (const Waiting& w : waiting) log.push_back(w.name + " unanswered");
        waiting.clear();
        continue;
    }
    // One item can be both forwarded and an answer, as the last confirmation of a subscription is.
    // Forwarding is logged first, and before the item can be moved from further down.
    if (step.forward_push) log.push_back("forward " + brief(item));
    if (!step.answers_oldest) continue;
    // Logged instead of asserted, so that a surplus answer shows up in the comparison with the
    // expected log; front on an empty vector would be undefined.
    if (waiting.empty()) {
      log.push_back("answer with nobody waiting");
      continue;
    }
    Waiting oldest = waiting.front();
    waiting.erase(waiting.begin());
    std::string outcome = brief(item);
    // The offset applies to a successful outcome alone; a failed pipeline keeps its error text.
    // That text is rendered beforehand because replies_after takes the item by move.
    if (oldest.offset && item) {
      auto kept = replies_after(std::move(*item), *oldest.offset);
      outcome = kept ? brief_list(*kept) : "error " + brief(kept.error());
    }
    log.push_back(oldest.name + ": " + outcome);
  }
  // Requests may be left over at the end of a script, but the pairing must count as many as the
  // names kept here.
  EXPECT_EQ(pairing.waiting(), waiting.size());
  return log;
}

struct Case {
  const char* name;
  std::vector<Event> script;
  std::vector<std::string> log;
};

const std::string MESSAGE = ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n";
// Lengths are computed from the arguments, so kind and channel can be of any size: subscribe, a, 1
// gives a push of three elements, $9 subscribe, $1 a and :1.
std::string confirmation(const std::string& kind, const std::string& channel, int remaining) {
  return ">3\r\n$" + std::to_string(kind.size()) + "\r\n" + kind + "\r\n$" + std::to_string(channel.size()) + "\r\n" +
         channel + "\r\n:" + std::to_string(remaining) + "\r\n";
}

// The logs are compared whole and in order, so a forwarded push that comes too late or an extra
// answer fails a case just as a wrong value does. Many scripts end with a PING or GET to show that
// the request before it took neither too few nor too many replies.
TEST(ReplyPairing, ScriptsOfRequestsAndReplies) {
  // In the case with stream errors inside pipelines, an error counts as one reply. The first
  // pipeline expects 2 and gets :1 and the reset, so it is answered with the reset. The second
  // expects 3 and gets +OK, an error reply and the reset, so the earlier error wins. The third has
  // 2 of its 3 when the stream ends and stays unanswered.
  const Case cases[] = {
      {"pushes between replies are forwarded and answer nobody",
       {request("GET a"), request("GET b"), reply(MESSAGE), reply(":1\r\n"), reply(">2\r\n$10\r\ninvalidate\r\n*0\r\n"),
        reply(MESSAGE), reply("$1\r\nx\r\n"), reply(MESSAGE)},
       {"forward Message('ch', 'hi')", "GET a: :1", "forward Invalidate([])", "forward Message('ch', 'hi')",
        "GET b: 'x'", "forward Message('ch', 'hi')"}},
      {"a reply with nobody waiting is dropped",
       {reply("+OK\r\n"), request("PING"), reply("+PONG\r\n")},
       {"PING: +PONG"}},
      {"a subscription completes with its last confirmation",
       {subscription("SUBSCRIBE a b", PushKindTag::Subscribe, 2), request("PING"),
        reply(confirmation("subscribe", "a", 1)), reply(confirmation("subscribe", "b", 2)), reply("+PONG\r\n")},
       {"forward Subscribe('a', :1)", "forward Subscribe('b', :2)", "SUBSCRIBE a b: Subscribe('b', :2)",
        "PING: +PONG"}},
      {"a confirmation of another kind, or for an ordinary request, is only forwarded",
       {subscription("PSUBSCRIBE p*", PushKindTag::PSubscribe, 1), reply(confirmation("sunsubscribe", "s", 0)),
        reply(confirmation("psubscribe", "p*", 1)), request("GET k"), reply(confirmation("subscribe", "c", 2)),
        reply("$1\r\nv\r\n")},
       {"forward SUnsubscribe('s', :0)", "forward PSubscribe('p*', :1)", "PSUBSCRIBE p*: PSubscribe('p*', :1)",
        "forward Subscribe('c', :2)", "GET k: 'v'"}},
      {"an unsubscribe from everything waits until none is left",
       {subscription("UNSUBSCRIBE", PushKindTag::Unsubscribe, 0), request("PING"),
        reply(confirmation("unsubscribe", "a", 1)), reply(confirmation("unsubscribe", "b", 0)), reply("+PONG\r\n")},
       {"forward Unsubscribe('a', :1)", "forward Unsubscribe('b', :0)", "UNSUBSCRIBE: Unsubscribe('b', :0)",
        "PING: +PONG"}},
      {"a subscription refused with an error reply does not take later replies",
       {subscription("SSUBSCRIBE s", PushKindTag::SSubscribe, 1), request("GET k"), reply("-ERR unknown command\r\n"),
        reply("$1\r\nv\r\n")},
       {"SSUBSCRIBE s: error ResponseError unknown command", "GET k: 'v'"}},
      {"a plain pipeline keeps an error reply as a value",
       {pipeline("SET; BAD; GET", 3, false), request("PING"), reply("+OK\r\n"), reply("-ERR bad thing\r\n"),
        reply(MESSAGE), reply("$1\r\nv\r\n"), reply("+PONG\r\n")},
       {"forward Message('ch', 'hi')", "SET; BAD; GET: [OK, -ResponseError bad thing, 'v']", "PING: +PONG"}},
      {"a pipeline with offset and count keeps what follows the offset",
       {pipeline("MULTI; SET; INCR; EXEC", 4, true, 3), pipeline("GET; GET", 2, false, 1), reply("+OK\r\n"),
        reply("+QUEUED\r\n"), reply("+QUEUED\r\n"), reply("*2\r\n+OK\r\n:5\r\n"), reply("$1\r\na\r\n"),
        reply("$1\r\nb\r\n")},
       {"MULTI; SET; INCR; EXEC: [[OK, :5]]", "GET; GET: ['b']"}},
      {"a transaction's EXEC array holding an error reply is a value",
       {pipeline("MULTI; INCR; EXEC", 3, true, 2), reply("+OK\r\n"), reply("+QUEUED\r\n"),
        reply("*1\r\n-ERR inner\r\n")},
       {"MULTI; INCR; EXEC: [[-ResponseError inner]]"}},
      {"a transaction fails with its first error and still takes all of its replies",
       {pipeline("MULTI; BAD; INCR; EXEC", 4, true, 3), request("PING"), reply("+OK\r\n"), reply("-ERR wrong\r\n"),
        reply("+QUEUED\r\n"), reply("-EXECABORT Transaction discarded\r\n"), reply("+PONG\r\n")},
       {"MULTI; BAD; INCR; EXEC: error ResponseError wrong", "PING: +PONG"}},
      {"a single command fails with an error reply at any depth",
       {request("EVAL"), request("GET"), reply("*2\r\n:1\r\n*1\r\n-NOSCRIPT gone\r\n"), reply("$1\r\nv\r\n")},
       {"EVAL: error NoScriptError gone", "GET: 'v'"}},
      {"a stream error answers the oldest request only",
       {request("GET a"), request("GET b"), failure(RESET), end_of_stream()},
       {"GET a: error IoError reset", "GET b unanswered"}},
      {"a stream error inside a pipeline answers it only as its last reply, after an earlier error",
       {pipeline("GET; GET", 2, false), pipeline("MULTI; BAD; EXEC", 3, true), pipeline("GET; GET; GET", 3, false),
        reply(":1\r\n"), failure(RESET), reply("+OK\r\n"), reply("-ERR wrong\r\n"), failure(RESET), reply(":2\r\n"),
        failure(RESET), end_of_stream()},
       {"GET; GET: error IoError reset", "MULTI; BAD; EXEC: error ResponseError wrong", "GET; GET; GET unanswered"}},
      {"a reply after the connection's end answers nobody",
       {request("GET a"), end_of_stream(), reply("$1\r\nx\r\n"), reply(confirmation("subscribe", "a", 1)),
        failure(RESET), request("GET b"), reply("$1\r\ny\r\n")},
       {"GET a unanswered", "GET b refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.script), c.log);
  }
}

// An offset equal to the number of replies is still valid and leaves an empty list; one more is a
// ClientError. With two replies, 2 gives [] and 3 fails.
TEST(ReplyPairing, RepliesAfterAnOffset) {
  struct OffsetCase {
    std::string outcome;  // RESP
    size_t offset;
    std::string kept;
  } cases[] = {
      {"*3\r\n+OK\r\n+QUEUED\r\n*1\r\n:1\r\n", 2, "[[:1]]"},
      {"*2\r\n:1\r\n:2\r\n", 0, "[:1, :2]"},
      {"*2\r\n:1\r\n:2\r\n", 2, "[]"},
      {"*2\r\n:1\r\n:2\r\n", 3, "error ClientError offset 3, 2 replies"},
      {"$1\r\nx\r\n", 5, "['x']"},  // not an array: a list of itself, whatever the offset
  };
  for (const auto& c : cases) {
    auto kept = replies_after(decode_one(c.outcome), c.offset);
    EXPECT_EQ(kept ? brief_list(*kept) : "error " + brief(kept.error()), c.kept) << c.outcome << " offset " << c.offset;
  }
}

}  // namespace
}  // namespace redis
