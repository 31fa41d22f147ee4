// The client front's cluster road against a real cluster: creation, explicit routes, the
// database and client name kept for new connections, scripts, and batches.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/batch.hpp"
#include "client/client.hpp"
#include "client_test_util.hpp"
#include "command_request.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace client_test;
using namespace pelgo::client;
using pelgo::ExplicitRoute;
using redis::RespResult;
using redis::RespValue;

redis::ClientConfig cluster_config(test_support::RedisCluster& cluster) {
  redis::ClientConfig config;
  config.cluster_mode_enabled = true;
  for (auto* n : cluster.nodes()) config.addresses.push_back({n->host(), static_cast<uint16_t>(n->port())});
  config.request_timeout = 3000;
  config.connection_timeout = 1000;
  return config;
}

std::string text(const RespResult<RespValue>& r) { return r ? redis::fmt_value(*r) : redis::fmt_error(r.error()); }

std::string bulk_text(const RespResult<RespValue>& r) {
  const auto* b = r ? r->get_if<redis::BulkString>() : nullptr;
  return b ? b->bytes : text(r);
}

TEST(ClientCluster, CommandsFollowKeysAndExplicitRoutes) {
  test_support::RedisCluster cluster;
  IoThread io;
  with_new_client(io, cluster_config(cluster), [&](CoreClient client) -> asio::awaitable<void> {
    auto set = co_await core_send_command(client, cmd("SET", "front-key", "v"));
    EXPECT_TRUE(set) << text(set);
    auto get = co_await core_send_command(client, cmd("GET", "front-key"));
    EXPECT_EQ(bulk_text(get), "v");
    auto& owner = cluster.primary_for_key("front-key");
    const std::string owner_id = cluster.node_id(owner);
    struct Case {
      ExplicitRoute route;
      std::string id;
    };
    const std::vector<Case> cases = {
        {pelgo::RouteKeySlot{"front-key", false}, owner_id},
        {pelgo::RouteSlot{cluster.key_slot("front-key"), false}, owner_id},
        {pelgo::RouteSlot{cluster.key_slot("front-key"), true}, cluster.node_id(*cluster.replicas_of(owner).at(0))},
        {pelgo::RouteAddress{owner.host(), static_cast<uint16_t>(owner.port())}, owner_id},
    };
    for (const Case& c : cases) {
      const Routing route = c.route;
      auto id = co_await core_send_command(client, cmd("CLUSTER", "MYID"), route);
      EXPECT_EQ(bulk_text(id), c.id);
    }
    const Routing random = ExplicitRoute(pelgo::RouteRandom{});
    const Routing every_node = ExplicitRoute(pelgo::RouteAllNodes{false, true, false});
    const Routing every_primary = ExplicitRoute(pelgo::RouteAllNodes{true, true, false});
    for (int i = 0; i < 10; ++i) {
      auto role = co_await core_send_command(client, cmd("CLUSTER", "MYID"), random);
      EXPECT_TRUE(role) << text(role);
    }
    auto all = co_await core_send_command(client, cmd("PING"), every_node);
    EXPECT_TRUE(all) << text(all);
    auto dbsize = co_await core_send_command(client, cmd("DBSIZE"), every_primary);
    const auto* n = dbsize ? dbsize->get_if<int64_t>() : nullptr;
    EXPECT_TRUE(n && *n >= 1) << text(dbsize);
    // Scripts: loaded everywhere, then run by key; after a flush the script is missing.
    auto sha =
        co_await core_send_command(client, cmd("SCRIPT", "LOAD", "return redis.call('GET', KEYS[1])"), every_node);
    EXPECT_TRUE(sha) << text(sha);
    const std::string hash = bulk_text(sha);
    auto ran = co_await core_send_command(client, cmd("EVALSHA", hash, "1", "front-key"));
    EXPECT_EQ(bulk_text(ran), "v");
    auto flushed = co_await core_send_command(client, cmd("SCRIPT", "FLUSH"), every_node);
    EXPECT_TRUE(flushed) << text(flushed);
    auto missing = co_await core_send_command(client, cmd("EVALSHA", hash, "1", "front-key"));
    EXPECT_FALSE(missing);
    // Batches: a pipeline split by node and converted per command, a transaction on its keys'
    // node, a refused cross-slot transaction, and a pipeline taken whole to the node named.
    auto pipeline = batch("SET a 1|HSET h f v|GET a|HGETALL h|MGET a front-key", false);
    auto sent = co_await core_send_pipeline(client, pipeline, std::nullopt, std::nullopt, false, false, false);
    EXPECT_EQ(text(sent), text(RespValue::array({RespValue(redis::Okay{}), RespValue::integer(1), RespValue::bulk("1"),
                                                 RespValue(redis::Map{{{RespValue::bulk("f"), RespValue::bulk("v")}}}),
                                                 RespValue::array({RespValue::bulk("1"), RespValue::bulk("v")})})));
    auto multi =
        co_await core_send_transaction(client, batch("SET {t}a 5|INCR {t}a", true), std::nullopt, std::nullopt, false);
    EXPECT_EQ(text(multi), text(RespValue::array({RespValue(redis::Okay{}), RespValue::integer(6)})));
    auto crossed =
        co_await core_send_transaction(client, batch("SET {t}a 1|SET {u}a 1", true), std::nullopt, std::nullopt, false);
    EXPECT_EQ(text(crossed), text(redis::fail(redis::RespError::described(redis::RespErrorKind::CrossSlot,
                                                                          "Received crossed slots in pipeline"))));
    const Routing at_owner = ExplicitRoute(pelgo::RouteAddress{owner.host(), static_cast<uint16_t>(owner.port())});
    auto whole = co_await core_send_pipeline(client, batch("GET front-key|CLUSTER MYID", false), at_owner, std::nullopt,
                                             false, false, false);
    EXPECT_EQ(text(whole), text(RespValue::array({RespValue::bulk("v"), RespValue::bulk(owner_id)})));
  });
  // The dropped client's tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(300));
}

TEST(ClientCluster, ClientNameAndDatabaseSurviveAKilledConnection) {
  test_support::RedisCluster cluster;
  IoThread io;
  with_new_client(io, cluster_config(cluster), [&](CoreClient client) -> asio::awaitable<void> {
    const Routing by_key = ExplicitRoute(pelgo::RouteKeySlot{"named", false});
    auto set = co_await core_send_command(client, cmd("CLIENT", "SETNAME", "front-name"), by_key);
    EXPECT_TRUE(set) << text(set);
    auto& owner = cluster.primary_for_key("named");
    cluster.command(owner, {"CLIENT", "KILL", "TYPE", "normal"});
    // The next requests may meet the killed connection once; then the new one carries the name.
    std::string name;
    for (int i = 0; i < 20 && name != "front-name"; ++i) {
      auto r = co_await core_send_command(client, cmd("CLIENT", "GETNAME"), by_key);
      name = bulk_text(r);
      if (name != "front-name") co_await sleep_ms(200);
    }
    EXPECT_EQ(name, "front-name");
  });
  io.run(sleep_ms(300));
}

// A keyed command goes straight to the connection of its slot's node; how it fails there is
// still judged by the cluster's retry rules: a MOVED is followed (and the slot map corrected for
// the next one), a plain error is answered and never sent again.
TEST(ClientCluster, DirectSendsLeaveRedirectsAndErrorsToTheRetryRules) {
  test_support::RedisCluster cluster;
  IoThread io;
  const std::string key = "moving-key";
  auto& from = cluster.primary_for_key(key);
  test_support::RedisServer* to = nullptr;
  for (auto* p : cluster.primaries())
    if (p != &from) to = p;
  ASSERT_NE(to, nullptr);
  with_new_client(io, cluster_config(cluster), [&](CoreClient client) -> asio::awaitable<void> {
    auto warm = co_await core_send_command(client, cmd("GET", key));
    EXPECT_EQ(text(warm), text(RespValue(redis::Nil{})));
    // The slot moves behind the client's back: the node it knows answers MOVED.
    const std::string slot = std::to_string(cluster.key_slot(key));
    const std::string to_id = cluster.node_id(*to);
    cluster.command(*to, {"CLUSTER", "SETSLOT", slot, "NODE", to_id});
    for (auto* p : cluster.primaries())
      if (p != to) cluster.command(*p, {"CLUSTER", "SETSLOT", slot, "NODE", to_id});
    for (int i = 0; i < 3; ++i) {
      auto set = co_await core_send_command(client, cmd("SET", key, "v" + std::to_string(i)));
      EXPECT_TRUE(set) << text(set);
    }
    EXPECT_EQ(cluster.command(*to, {"GET", key}), "$2\r\nv2\r\n");
    auto get = co_await core_send_command(client, cmd("GET", key));
    EXPECT_EQ(bulk_text(get), "v2");
    // A script that counts, then fails: run once, its error answered as it is.
    const std::string counted = "{" + key + "}count";
    auto failed = co_await core_send_command(
        client, cmd("EVAL", "redis.call('INCR', KEYS[1]) return redis.error_reply('PLAIN failure')", "1", counted));
    EXPECT_FALSE(failed);
    if (!failed) co_return;
    EXPECT_NE(redis::fmt_error(failed.error()).find("PLAIN failure"), std::string::npos) << text(failed);
    EXPECT_EQ(cluster.command(*to, {"GET", counted}), "$1\r\n1\r\n");
  });
  io.run(sleep_ms(300));
}

}  // namespace
