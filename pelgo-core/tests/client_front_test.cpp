// The client front's rules that need no server: error texts, batch reply conversion, the
// combining of all-node replies, and refused or failing creations.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "client/batch.hpp"
#include "client/client.hpp"
#include "client/routing_tables.hpp"
#include "client_test_util.hpp"

namespace {

using namespace client_test;
using namespace pelgo::client;
using redis::RespError;
using redis::RespErrorKind;
using redis::RespValue;

RespError conn_refused() { return RespError::io(std::make_error_code(std::errc::connection_refused), "refused"); }

TEST(ClientFront, RequestErrorMessage) {
  EXPECT_EQ(request_error_message(RespError::io(std::make_error_code(std::errc::broken_pipe), "Broken pipe")),
            "Received connection error `Broken pipe`. Will attempt to reconnect");
  EXPECT_EQ(request_error_message(redis::aio::timed_out_error()), "timed out");
  EXPECT_EQ(request_error_message(RespError::extension("WRONGTYPE", "Operation against a key")),
            "WRONGTYPE: Operation against a key");
}

TEST(ClientFront, CreationErrorTexts) {
  using K = StandaloneConnectionError::Kind;
  struct Case {
    StandaloneConnectionError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{K::NoAddresses, {}, {}}, "No addresses provided"},
      {{K::FailedConnection, {}, {}}, "Failed without explicit error\n"},
      {{K::FailedConnection, {FailedNode{"h:1", conn_refused()}}, {}}, "Received error for address `h:1`: refused\n"},
      {{K::FailedConnection, {FailedNode{std::nullopt, conn_refused()}}, {}}, "Received error: refused\n"},
      {{K::FailedConnection, {FailedNode{"h:1", conn_refused()}, FailedNode{std::nullopt, conn_refused()}}, {}},
       "Received errors:\nh:1: refused\nrefused\n"},
      {{K::PrimaryConflict, {}, "Primary nodes: Some(a:1), Some(b:2)"},
       "Primary conflict. More than one primary found in a Standalone setup: Primary nodes: Some(a:1), Some(b:2)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_standalone_connection_error(c.error), c.text);

  EXPECT_EQ(fmt_failed_nodes({FailedNode{"h:1", conn_refused()}, FailedNode{std::nullopt, conn_refused()}}),
            "[(Some(\"h:1\"), refused), (None, refused)]");
  EXPECT_EQ(fmt_connection_error(ConnectionError::timeout()), "connection attempt timed out");
  EXPECT_EQ(fmt_connection_error_debug(ConnectionError::timeout()), "Timeout");
  EXPECT_EQ(fmt_connection_error_debug(ConnectionError::from_standalone({K::NoAddresses, {}, {}})),
            "Standalone(No addresses provided)");
}

TEST(ClientFront, NodeDiagnosticText) {
  boost::asio::io_context io;
  redis::ServerConnectionInfo info{redis::TcpAddress{"localhost", 6379}, {}};
  ReconnectingConnection node(io.get_executor(), info, {});
  EXPECT_EQ(fmt_reconnecting_connection_option(&node), "Some(localhost:6379)");
  EXPECT_EQ(fmt_reconnecting_connection_option(&node, true), "Some(\n    localhost:6379,\n)");
  EXPECT_EQ(fmt_reconnecting_connection_option(nullptr), "None");
  EXPECT_TRUE(node.is_not_reconnecting());
  EXPECT_FALSE(node.try_get_connection());
}

TEST(ClientFront, TransactionReplyConversion) {
  auto one = batch("SET k v", true);
  auto two = batch("SET k v|GET k", true);
  auto replies = [](RespValue v) {
    redis::ValueList l;
    l.push_back(std::move(v));
    return l;
  };

  auto nil = convert_transaction_reply(replies(RespValue()), two->commands, 2, 3, false);
  EXPECT_TRUE(nil && nil->is<redis::Nil>());

  // One command: a plain EXEC reply stands for the one-element list.
  auto single = convert_transaction_reply(replies(RespValue(redis::Okay{})), one->commands, 1, 2, false);
  EXPECT_TRUE(single && values_equal(*single, RespValueArray(redis::Okay{})));

  auto not_array = convert_transaction_reply(replies(RespValue::integer(1)), two->commands, 2, 3, false);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().description(), "Received non-array response for transaction");
  EXPECT_EQ(not_array.error().detail(), "(response was Int)");

  auto empty = convert_transaction_reply({}, two->commands, 2, 3, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().description(), "Received empty response for transaction");

  // A reply list that does not match the commands is refused rather than shortened.
  auto short_list = convert_batch_replies(two->commands, replies(RespValue(redis::Okay{})), false);
  EXPECT_FALSE(short_list);
}

TEST(ClientFront, ServerErrorInsideABatchReply) {
  auto p = batch("MGET a b", false);
  redis::ServerError err{redis::ExtensionError{"WRONGTYPE", std::string("bad")}};
  redis::ValueList inner;
  inner.push_back(RespValue::bulk("x"));
  inner.push_back(RespValue(err));
  redis::ValueList replies;
  replies.push_back(RespValue::array(std::move(inner)));
  auto raised = convert_batch_replies(p->commands, replies, true);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().code(), "WRONGTYPE");
  auto kept = convert_batch_replies(p->commands, std::move(replies), false);
  EXPECT_TRUE(kept);
}

TEST(ClientFront, AllNodeReplyCombining) {
  auto ints = [](std::vector<int64_t> v) {
    redis::ValueList l;
    for (auto i : v) l.push_back(RespValue::integer(i));
    return l;
  };
  auto arr = [&](std::vector<int64_t> v) { return RespValue::array(ints(v)); };

  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({10, 20, 30}), true), RespValue::integer(60)));
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum(ints({2, 1, 3}), false), RespValue::integer(1)));
  EXPECT_TRUE(values_equal(*aggregate_min_or_sum({}, false), RespValue::integer(INT64_MAX)));
  redis::ValueList with_nil = ints({1});
  with_nil.push_back(RespValue());
  EXPECT_EQ(aggregate_min_or_sum(std::move(with_nil), true).error().description(),
            "expected array of integers as response");

  redis::ValueList lists;
  lists.push_back(arr({1, 0, 1}));
  lists.push_back(arr({0}));
  EXPECT_TRUE(values_equal(*logical_and_arrays(std::move(lists)), arr({0, 0, 1})));

  redis::ValueList numsub;
  numsub.push_back(
      RespValue::array({RespValue::bulk("c1"), RespValue::integer(2), RespValue::bulk("c2"), RespValue::integer(0)}));
  numsub.push_back(RespValue::array({RespValue::bulk("c1"), RespValue::integer(3)}));
  auto sums = sum_count_maps(std::move(numsub));
  ASSERT_TRUE(sums);
  EXPECT_TRUE(values_equal(*sums, RespValue(redis::Map{{{RespValue::bulk("c1"), RespValue::integer(5)},
                                                        {RespValue::bulk("c2"), RespValue::integer(0)}}})));
  redis::ValueList bad_key;
  bad_key.push_back(RespValue::array({RespValue::integer(5), RespValue::bulk("c1")}));
  EXPECT_EQ(sum_count_maps(std::move(bad_key)).error().description(), "expected string key");

  EXPECT_EQ(*routing_command_name(*cmd("client", "setname", "x")), "CLIENT SETNAME");
  EXPECT_EQ(*routing_command_name(*cmd("OBJECTS", "x")), "OBJECTS");
  EXPECT_FALSE(routing_command_name(*cmd("")));
  EXPECT_TRUE(is_all_nodes_name("CONFIG SET"));
  EXPECT_FALSE(is_all_nodes_name("DBSIZE"));
  EXPECT_EQ(response_policy_for_name("SELECT"), ResponsePolicy::AllSucceeded);
  EXPECT_TRUE(is_read_only_name("GET"));
  EXPECT_FALSE(is_read_only_name("SET"));
}

TEST(ClientFront, ClusterModeIsRefusedAndFailedLazyCreationStaysLazy) {
  IoThread io;
  redis::ClientConfig cluster;
  cluster.cluster_mode_enabled = true;
  cluster.addresses = {{"127.0.0.1", 7000}};
  auto refused = io.run(new_core_client(cluster, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectionError::Kind::Cluster);
  EXPECT_EQ(fmt_connection_error(refused.error()), redis::fmt_error(cluster_mode_unsupported_error()));

  redis::ClientConfig lazy;
  lazy.lazy_connect = true;
  lazy.addresses = {{"127.0.0.1", static_cast<uint16_t>(test_support::free_port())}};
  lazy.reconnect_backoff = redis::ReconnectBackoff{0, 10, 2, std::nullopt};
  const uint64_t clients0 = logger_core::total_clients();
  io.run([](redis::ClientConfig lazy, uint64_t clients0) -> asio::awaitable<void> {
    auto client = co_await new_core_client(std::move(lazy), std::nullopt);
    EXPECT_TRUE(client);
    if (!client) co_return;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = co_await core_send_command(*client, cmd("PING"));
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().kind(), RespErrorKind::IoError);
      EXPECT_EQ(r.error().description(), "Standalone connect failed");
      EXPECT_EQ(r.error().detail().rfind("Received error for address `127.0.0.1:", 0), 0u) << r.error().detail();
      EXPECT_EQ(logger_core::total_clients(), clients0);
    }
  }(lazy, clients0));
}

}  // namespace
