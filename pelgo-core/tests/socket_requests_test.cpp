// The request kinds over the local socket against a real server: scripts, batches, password
// updates and cluster scan on a standalone client.
#include <gtest/gtest.h>

#include <string>

#include "address_registry.hpp"
#include "scripts_container.hpp"
#include "socket_driver.hpp"

namespace pelgo {
namespace {

using namespace socket_driver;

class SocketRequests : public ServerSuite<SocketRequests> {
 public:
  static constexpr const char* TEMP_DIR = "pelgo-socket-req";
  static constexpr const char* SOCKET_NAME = "req.sock";

 protected:
  void SetUp() override {
    d_ = std::make_unique<Driver>(listener_->path());
    d_->send(connection_to(*server_));
    auto r = d_->next();
    ASSERT_TRUE(r && r->has_constant_response());
  }

  Response ask(const CommandRequest& req) {
    d_->send(req);
    auto r = d_->next();
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->callback_index(), req.callback_index());
    return *r;
  }

  // Calls of one command since the last CONFIG RESETSTAT (from INFO commandstats).
  int calls(const std::string& name) {
    std::string info = raw().command({"INFO", "commandstats"});
    auto at = info.find("cmdstat_" + name + ":calls=");
    if (at == std::string::npos) return 0;
    return std::stoi(info.substr(at + name.size() + 15));
  }

  std::unique_ptr<Driver> d_;
};

CommandRequest script_call(uint32_t index, const std::string& hash, std::vector<std::string> keys,
                           std::vector<std::string> args) {
  CommandRequest req;
  req.set_callback_index(index);
  auto* s = req.mutable_script_call();
  s->set_hash(hash);
  for (auto& k : keys) s->add_keys(std::move(k));
  for (auto& a : args) s->add_arguments(std::move(a));
  return req;
}

TEST_F(SocketRequests, ScriptsSurviveAFlushOfTheServersCache) {
  std::string hash = add_script("return KEYS[1] .. ARGV[1]");
  EXPECT_EQ(value_text(ask(script_call(1, hash, {"k"}, {"v"}))), "kv");  // loads it

  raw().command({"SCRIPT", "FLUSH"});
  raw().command({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(value_text(ask(script_call(2, hash, {"a"}, {"b"}))), "ab");
  // EVALSHA (NOSCRIPT), SCRIPT LOAD, EVALSHA.
  EXPECT_EQ(calls("evalsha"), 2);
  EXPECT_EQ(calls("script|load"), 1);

  // Known to the server now: one EVALSHA, keys and arguments by address.
  raw().command({"CONFIG", "RESETSTAT"});
  CommandRequest by_pointers;
  by_pointers.set_callback_index(3);
  auto* s = by_pointers.mutable_script_call_by_pointers();
  s->set_hash(hash);
  s->set_keys_address(leak_string_list({"x"}));
  s->set_arguments_address(leak_string_list({"y"}));
  size_t lists = live_address_count(AddressKind::StringList);
  EXPECT_EQ(value_text(ask(by_pointers)), "xy");
  EXPECT_EQ(live_address_count(AddressKind::StringList), lists - 2);
  EXPECT_EQ(calls("evalsha"), 1);
  EXPECT_EQ(calls("script|load"), 0);
  remove_script(hash);
}

TEST_F(SocketRequests, ScriptFailuresAreNotRetried) {
  // Neither on the server nor registered: the server's NOSCRIPT comes back.
  std::string unknown = script_hash("return 'never registered'");
  auto r = ask(script_call(1, unknown, {}, {}));
  ASSERT_TRUE(r.has_request_error());
  EXPECT_NE(r.request_error().message().find("NoScriptError"), std::string::npos) << r.request_error().message();

  // A server error inside the script is its answer, without a reload.
  std::string hash = add_script("return redis.call('LPUSH', KEYS[1], 'x')");
  raw().command({"SET", "script:str", "1"});
  ask(script_call(2, hash, {"script:str"}, {}));  // loads it
  raw().command({"CONFIG", "RESETSTAT"});
  r = ask(script_call(3, hash, {"script:str"}, {}));
  ASSERT_TRUE(r.has_request_error());
  EXPECT_NE(r.request_error().message().find("WRONGTYPE"), std::string::npos) << r.request_error().message();
  EXPECT_EQ(calls("evalsha"), 1);
  EXPECT_EQ(calls("script|load"), 0);
  remove_script(hash);
}

CommandRequest batch(uint32_t index, bool atomic, std::vector<CommandRequest> commands) {
  CommandRequest req;
  req.set_callback_index(index);
  auto* b = req.mutable_batch();
  b->set_atomic(atomic);
  for (auto& c : commands) *b->add_commands() = c.single_command();
  return req;
}

TEST_F(SocketRequests, Batches) {
  for (bool atomic : {true, false}) {
    SCOPED_TRACE(atomic ? "transaction" : "pipeline");
    std::string key = atomic ? "batch:t" : "batch:p";
    auto r = ask(batch(1, atomic,
                       {command(0, RequestType::Set, {key, "1"}), command(0, RequestType::Incr, {key}),
                        command(0, RequestType::Get, {key})}));
    ASSERT_TRUE(r.has_value_address()) << r.DebugString();
    auto v = take_value(r.value_address());
    ASSERT_TRUE(v);
    EXPECT_EQ(redis::fmt_value(*v),
              redis::fmt_value(redis::RespValue::array(
                  {redis::RespValue(redis::Okay{}), redis::RespValue::integer(2), redis::RespValue::bulk("2")})));
  }

  // An unknown request type third in line: nothing of the batch reaches the server, and the
  // list the fourth command carries by address is freed unused.
  auto fourth = command(0, RequestType::Set, {});
  fourth.mutable_single_command()->set_argument_list_address(leak_string_list({"batch:never", "x"}));
  size_t lists = live_address_count(AddressKind::StringList);
  auto r = ask(batch(2, false,
                     {command(0, RequestType::Set, {"batch:never", "1"}), command(0, RequestType::Get, {"batch:never"}),
                      command(0, static_cast<RequestType>(123456)), fourth}));
  EXPECT_TRUE(r.has_request_error() || r.has_closing_error()) << r.DebugString();
  EXPECT_EQ(live_address_count(AddressKind::StringList), lists - 1);
  EXPECT_EQ(raw().command({"EXISTS", "batch:never"}), ":0\r\n");
}

// Requests answered one after another run on the same runner, which keeps its state from one
// to the next: whatever the last one left (a reply shape, a failure before or after sending,
// another kind of request) must not change how the next is answered.
TEST_F(SocketRequests, EachRequestOnAReusedRunnerStartsClean) {
  ASSERT_EQ(value_text(ask(command(1, RequestType::Set, {"clean:s", "plain"}))), "OK");
  ASSERT_EQ(value_text(ask(command(2, RequestType::HSet, {"clean:h", "f", "v"}))), "1");
  const std::string map =
      redis::fmt_value(redis::RespValue(redis::Map{{{redis::RespValue::bulk("f"), redis::RespValue::bulk("v")}}}));
  struct Step {
    CommandRequest request;
    std::string expected;  // the value's text; "failed" for a request or closing error
  };
  const Step get{command(0, RequestType::Get, {"clean:s"}), "plain"};
  const std::vector<Step> steps = {
      {command(0, RequestType::HGetAll, {"clean:h"}), map},
      get,
      {custom(0, {"HGETALL", "clean:h"}), map},
      {custom(0, {"GET", "clean:s"}), "plain"},
      {command(0, RequestType::HGetAll, {"clean:h"}), map},
      {command(0, RequestType::BLPop, {"clean:none", "soon"}), "failed"},
      get,
      {command(0, RequestType::BLPop, {"clean:none", "0.01"}), "nil"},
      get,
      {command(0, RequestType::Get, {"clean:h"}), "failed"},
      get,
      {command(0, static_cast<RequestType>(123456)), "failed"},
      get,
      {batch(0, false, {command(0, RequestType::Get, {"clean:s"})}),
       redis::fmt_value(redis::RespValue::array({redis::RespValue::bulk("plain")}))},
      get,
      {custom(0, {"CLIENT", "SETNAME", "clean"}), "OK"},
      get,
  };
  uint32_t index = 10;
  for (auto step : steps) {
    step.request.set_callback_index(index++);
    SCOPED_TRACE(step.request.ShortDebugString());
    const std::string got = value_text(ask(step.request));
    if (step.expected == "failed")
      EXPECT_TRUE(got.starts_with("error: ") || got.starts_with("closing: ")) << got;
    else
      EXPECT_EQ(got, step.expected);
  }
}

TEST_F(SocketRequests, PasswordUpdates) {
  auto update = [](uint32_t index, std::optional<std::string> password, bool now) {
    CommandRequest req;
    req.set_callback_index(index);
    auto* u = req.mutable_password_update();
    if (password) u->set_password(*password);
    u->set_authenticate_now(now);
    return req;
  };
  raw().command({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(value_text(ask(update(1, "secret", false))), "OK");
  EXPECT_EQ(calls("auth"), 0);
  EXPECT_EQ(value_text(ask(update(2, std::nullopt, true))),
            "error: No password provided for authentication- UserOperationError");
  EXPECT_EQ(value_text(ask(update(3, "", true))),
            "error: Empty password provided for authentication- UserOperationError");
  // A wrong password is the server's refusal.
  auto r = ask(update(4, "wrong", true));
  ASSERT_TRUE(r.has_request_error());
  EXPECT_EQ(calls("auth"), 1);
}

TEST_F(SocketRequests, ClusterScanNeedsClusterMode) {
  CommandRequest req;
  req.set_callback_index(5);
  req.mutable_cluster_scan();
  auto r = ask(req);
  ASSERT_TRUE(r.has_request_error());
  EXPECT_EQ(r.request_error().message(), "Cluster scan is not supported in standalone mode- ClientError");
  // The connection goes on.
  EXPECT_EQ(value_text(ask(command(6, RequestType::Get, {"scan:missing"}))), "nil");
}

}  // namespace
}  // namespace pelgo
