// The handshake's decisions, driven by scripted replies for what real servers don't send.
#include <gtest/gtest.h>

#include <deque>

#include "aio/setup.hpp"
#include "conn_open_test_util.hpp"

namespace {

using namespace redis;
using namespace redis::aio;
using open_test::run_co;
using Args = std::vector<std::string>;

// Plays the server's side of the handshake: each command is recorded in `sent` and answered from
// the front of `replies`, so a test can compare the whole conversation in order.
class ScriptedConnection : public HandshakeConnection {
 public:
  std::deque<RespResult<RespValue>> replies;  // one per command; the pipeline takes none
  std::vector<Args> sent;
  // Stays empty unless the handshake reports a zone, which lets a test tell "not reported" from
  // any value.
  std::optional<std::string> zone;

  asio::awaitable<RespResult<RespValue>> send_command(const Cmd& cmd) override {
    Args a;
    // An argument that cannot be read is recorded as an empty string, so the positions of the
    // others are kept.
    for (size_t i = 0; i < cmd.args.size(); i++) a.emplace_back(cmd_arg_at(cmd, i).value_or(""));
    sent.push_back(std::move(a));
    // A script that has run out answers with a timeout instead of blocking. Tests also use an
    // empty script on purpose to simulate a timeout.
    if (replies.empty()) co_return fail(RespError::io(std::make_error_code(std::errc::timed_out), "timed out"));
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
  asio::awaitable<RespResult<ValueList>> send_pipeline(const CommandPipeline& p, size_t, size_t) override {
    // Only a marker and the command count are recorded, which is enough to check where the
    // pipeline falls in the order.
    sent.push_back({"<pipeline>", std::to_string(p.commands.size())});
    // The pipeline fails in every test, yet handshakes still succeed, which shows that its failure
    // is not fatal.
    co_return fail(RespError::extension("ERR", "unknown subcommand 'SETINFO'"));
  }
  void set_availability_zone(std::string z) override { zone = std::move(z); }
};

// Okay is a value of its own, not a simple string; steps that demand OK, such as AUTH and SELECT,
// depend on that.
RespResult<RespValue> ok() { return RespValue(Okay{}); }
// The caller's text goes into the detail, where the AUTH fallback finds the arity message.
RespResult<RespValue> err(std::string detail) {
  return fail(
      RespError::with_detail(RespErrorKind::ResponseError, "An error was signalled by the server", std::move(detail)));
}
RespValue push(PushKindTag tag, ValueList data) { return RespValue(Push{PushKind{tag, {}}, std::move(data)}); }

RespResult<void> handshake(ScriptedConnection& c, const ConnectionSettings& s, bool az = false) {
  return run_co(run_handshake(s, c, az));
}

// What ScriptedConnection records for the handshake's pipeline of two commands.
const Args PIPELINE = {"<pipeline>", "2"};

TEST(ConnectionSetup, HelloCommandForms) {
  ConnectionSettings s;
  auto args = [](const Cmd& c) {
    Args a;
    for (size_t i = 0; i < c.args.size(); i++) a.emplace_back(*cmd_arg_at(c, i));
    return a;
  };
  EXPECT_EQ(args(build_hello_command(s)), (Args{"HELLO", "3"}));
  s.username = "alice";  // a user name alone goes nowhere
  EXPECT_EQ(args(build_hello_command(s)), (Args{"HELLO", "3"}));
  s.password = "apw";
  EXPECT_EQ(args(build_hello_command(s)), (Args{"HELLO", "3", "AUTH", "alice", "apw"}));
  // HELLO's AUTH option takes a user name and a password, so a password alone is sent with the
  // user "default".
  s.username.reset();
  EXPECT_EQ(args(build_hello_command(s)), (Args{"HELLO", "3", "AUTH", "default", "apw"}));
  // The password never shows in the command's text form.
  EXPECT_EQ(fmt_cmd(build_hello_command(s)).find("apw"), std::string::npos);
}

TEST(ConnectionSetup, HelloErrors) {
  // Only this form, with HELLO closed off in backticks, is turned into RESP3NotSupported.
  auto unknown = map_hello_error(RespError::extension("ERR", "unknown command `HELLO`, with args beginning with:"));
  EXPECT_EQ(unknown.kind(), RespErrorKind::RESP3NotSupported);
  EXPECT_EQ(fmt_error(unknown),
            "Redis Server doesn't support HELLO command therefore resp3 cannot be used- RESP3NotSupported");
  // Near misses must pass through with kind and detail unchanged: other quotes, a cut-off command
  // name, and an error that did not come from the server.
  for (auto e :
       {RespError::extension("ERR", "unknown command 'HELLO'"), RespError::extension("ERR", "unknown command `HELL"),
        RespError::io(std::make_error_code(std::errc::timed_out), "timed out")}) {
    auto kept = map_hello_error(e);
    EXPECT_EQ(kept.kind(), e.kind());
    EXPECT_EQ(kept.detail(), e.detail());
  }
}

TEST(ConnectionSetup, Resp2AuthFallsBackToPasswordAloneOnArityError) {
  ConnectionSettings s{.db = 0,
                       .username = "u",
                       .password = "pw",
                       .client_name = {},
                       .protocol = RespProtocol::RESP2,
                       .subscriptions = {}};
  ScriptedConnection c;
  // The arity error answers AUTH with user and password; the OK answers the second try with the
  // password alone.
  c.replies = {err("wrong number of arguments for 'auth' command"), ok()};
  EXPECT_TRUE(handshake(c, s));
  EXPECT_EQ(c.sent, (std::vector<Args>{{"AUTH", "u", "pw"}, {"AUTH", "pw"}, PIPELINE}));

  struct Case {
    std::vector<RespResult<RespValue>> replies;
    // Counts the recorded commands including the one that failed. 2 means both AUTH forms were
    // tried, 1 means no fallback; a pipeline sent after the failure would raise the count.
    size_t commands_before_failure;
  };
  const Case failing[] = {
      {{err("wrong number of arguments for 'auth' command"), err("WRONGPASS")}, 2},
      {{RespValue::integer(1)}, 1},  // a success that is not OK: no fallback
      {{err("invalid password")}, 1},
      {{}, 1},  // timed out
  };
  // Each case gets a new connection, so `sent` starts empty and its size belongs to that case
  // alone.
  for (const auto& f : failing) {
    ScriptedConnection c2;
    c2.replies.assign(f.replies.begin(), f.replies.end());
    auto r = handshake(c2, s);
    ASSERT_FALSE(r);
    // Whatever the cause, the caller sees the same text, without the server's detail.
    EXPECT_EQ(fmt_error(r.error()), "Password authentication failed- AuthenticationFailed");
    EXPECT_EQ(c2.sent.size(), f.commands_before_failure);
  }
}

TEST(ConnectionSetup, WhatIsSentFollowsTheSettings) {
  ConnectionSettings resp2_user{.db = -1,
                                .username = "u",
                                .password = {},
                                .client_name = {},
                                .protocol = RespProtocol::RESP2,
                                .subscriptions = SubscriptionMap{{SubscriptionKind::Exact, {"ch"}}}};
  ScriptedConnection c;
  // One reply is enough: SELECT is the only command that takes one from the script.
  c.replies = {ok()};
  EXPECT_TRUE(handshake(c, resp2_user));
  // No AUTH without a password, a negative database, and no restore under RESP2.
  EXPECT_EQ(c.sent, (std::vector<Args>{{"SELECT", "-1"}, PIPELINE}));

  // Database 0 is where a connection starts, so no SELECT is expected in the list below.
  ConnectionSettings resp3{.db = 0,
                           .username = {},
                           .password = {},
                           .client_name = "me",
                           .protocol = RespProtocol::RESP3,
                           .subscriptions = {}};
  ScriptedConnection c3;
  // The replies answer HELLO, SETNAME and INFO in turn. HELLO accepts a reply other than OK, and
  // INFO may arrive as a verbatim string.
  c3.replies = {RespValue::simple("whatever"), ok(),
                RespValue(VerbatimString{{}, "# Server\r\navailability_zone:zone-b\r\n"})};
  EXPECT_TRUE(handshake(c3, resp3, /*az=*/true));
  EXPECT_EQ(c3.sent, (std::vector<Args>{{"HELLO", "3"}, {"CLIENT", "SETNAME", "me"}, {"INFO"}, PIPELINE}));
  // The value ends before the line break, so no carriage return is left in the zone.
  EXPECT_EQ(c3.zone, "zone-b");

  // INFO without a zone line is no error: the handshake succeeds and no zone is reported.
  ScriptedConnection no_zone;
  no_zone.replies = {RespValue::simple("x"), ok(), RespValue::bulk("# Server\r\nredis_version:7.0\r\n")};
  EXPECT_TRUE(handshake(no_zone, resp3, true));
  EXPECT_FALSE(no_zone.zone);
}

TEST(ConnectionSetup, StepFailures) {
  // With database 2 and a client name, the steps that take replies are HELLO, SELECT, SETNAME and,
  // if asked for, INFO.
  ConnectionSettings s{.db = 2,
                       .username = {},
                       .password = {},
                       .client_name = "me",
                       .protocol = RespProtocol::RESP3,
                       .subscriptions = {}};
  struct Case {
    std::vector<RespResult<RespValue>> replies;
    bool az;
    std::string text;
  };
  // The last reply in each script is the one that fails. {ok, ok, err} passes HELLO and SELECT and
  // stops at SETNAME. "OK?" shows that a simple string is not taken for OK. INFO's error text also
  // carries the server's detail, while the SELECT and SETNAME texts drop it.
  const Case cases[] = {
      {{ok(), err("DB index is out of range")}, false, "Redis server refused to switch database- ResponseError"},
      {{ok(), RespValue::simple("OK?")}, false, "Redis server refused to switch database- ResponseError"},
      {{ok(), ok(), err("no")}, false, "Redis server refused to set client name- ResponseError"},
      {{ok(), ok(), ok(), err("boom")},
       true,
       "Failed to execute INFO command.  - ResponseError: An error was signalled by the server - ResponseError: boom"},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn;
    conn.replies.assign(c.replies.begin(), c.replies.end());
    auto r = handshake(conn, s, c.az);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(fmt_error(r.error()), c.text);
  }
}

TEST(ConnectionSetup, SubscriptionConfirmationsAreChecked) {
  // Builds settings whose only extra work is restoring one kind of subscription, so after HELLO
  // the script needs just the confirmations.
  auto settings = [](SubscriptionKind k, std::unordered_set<std::string> names) {
    return ConnectionSettings{.db = 0,
                              .username = {},
                              .password = {},
                              .client_name = {},
                              .protocol = RespProtocol::RESP3,
                              .subscriptions = SubscriptionMap{{k, std::move(names)}}};
  };
  ScriptedConnection two;
  two.replies = {ok(), push(PushKindTag::Subscribe, {RespValue::bulk("a"), RespValue::integer(1)}),
                 push(PushKindTag::Subscribe, {RespValue::bulk("b"), RespValue::integer(2)})};
  // Set order is unspecified: answer whichever name comes first.
  auto s = settings(SubscriptionKind::Exact, {"a", "b"});
  // Read from the very set that is passed to the handshake, since another set with the same names
  // could iterate in a different order.
  std::vector<std::string> order(s.subscriptions->at(SubscriptionKind::Exact).begin(),
                                 s.subscriptions->at(SubscriptionKind::Exact).end());
  // Replaces the placeholder confirmation with one that holds the name alone; the subscription
  // count is not needed for it to be accepted.
  two.replies[1] = push(PushKindTag::Subscribe, {RespValue::bulk(order[0])});
  two.replies[2] = push(PushKindTag::Subscribe, {RespValue::bulk(order[1])});
  EXPECT_TRUE(handshake(two, s));
  // Restoring comes after the pipeline, with one SUBSCRIBE per name and its confirmation awaited
  // before the next.
  EXPECT_EQ(two.sent, (std::vector<Args>{{"HELLO", "3"}, PIPELINE, {"SUBSCRIBE", order[0]}, {"SUBSCRIBE", order[1]}}));

  struct Case {
    SubscriptionKind kind;
    RespResult<RespValue> reply;
    std::string text;
  };
  // The first three replies are pushes with the wrong content: a name that is not a bulk string,
  // no name at all, and a plain Subscribe for a sharded channel. Their error names the
  // subscription kind. The last two are not pushes, so the error says the notification itself was
  // not received.
  const Case cases[] = {
      {SubscriptionKind::Exact, push(PushKindTag::Subscribe, {RespValue::simple("c")}),
       "Failed to restore Exact subscription channels- ResponseError"},
      {SubscriptionKind::Pattern, push(PushKindTag::PSubscribe, {}),
       "Failed to restore Pattern subscription channels- ResponseError"},
      {SubscriptionKind::Sharded, push(PushKindTag::Subscribe, {RespValue::bulk("c")}),
       "Failed to restore Sharded subscription channels- ResponseError"},
      {SubscriptionKind::Exact, RespValue::array({RespValue::bulk("subscribe"), RespValue::bulk("c")}),
       "Failed to receive subscription notification while restoring subscription channels- ResponseError"},
      {SubscriptionKind::Exact, err("no"),
       "Failed to receive subscription notification while restoring subscription channels- ResponseError"},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn;
    // The first reply answers HELLO. The pipeline takes none, so the case's reply reaches the
    // subscribe command.
    conn.replies = {ok(), c.reply};
    auto r = handshake(conn, settings(c.kind, {"c"}));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(fmt_error(r.error()), c.text);
  }
}

}  // namespace
