// Commands for several nodes against a real 3-primary/3-replica cluster: each node's share runs
// as a request of its own and the replies come back combined by the command's policy; a node
// of the slot map without a connection fails a command that must reach every node.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "cluster_request_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using test_support::RedisCluster;
using test_support::RedisServer;

// Three keys served by three different primaries.
std::vector<std::string> keys_on_three_primaries(RedisCluster& cluster) {
  std::vector<std::string> keys;
  std::set<RedisServer*> owners;
  for (int i = 0; keys.size() < 3 && i < 1000; ++i) {
    const std::string key = "mn:" + std::to_string(i);
    if (owners.insert(&cluster.primary_for_key(key)).second) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> texts_of(const RespValue& v) {
  std::vector<std::string> out;
  if (const auto* a = v.get_if<Array>())
    for (const auto& item : a->items) {
      const auto* b = item.get_if<BulkString>();
      out.push_back(b ? b->bytes : fmt_value(item));
    }
  return out;
}

int64_t raw_dbsize(RedisCluster& cluster, RedisServer& node) {
  const std::string raw = cluster.command(node, {"DBSIZE"});  // ":n\r\n"
  return std::stoll(raw.substr(1));
}

// A raw subscriber that stays subscribed while it lives.
struct Subscriber {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};

  Subscriber(const RedisServer& node, const std::string& channel) {
    asio::ip::tcp::endpoint at(asio::ip::make_address(node.host()), static_cast<uint16_t>(node.port()));
    socket.connect(at);
    const std::string subscribe =
        "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n";
    asio::write(socket, asio::buffer(subscribe));
    asio::streambuf confirmation;
    // "*3 $9 subscribe $n channel :1": six lines.
    for (int line = 0; line < 6; ++line) asio::read_until(socket, confirmation, "\r\n");
  }
};

TEST(ClusterMultiNodeServer, CommandsOverSeveralNodesCombineTheirReplies) {
  RedisCluster cluster;
  const std::vector<std::string> keys = keys_on_three_primaries(cluster);
  ASSERT_EQ(keys.size(), 3u);
  Subscriber first(*cluster.primaries().at(0), "mn-channel");
  Subscriber second(*cluster.replicas().at(0), "mn-channel");
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
    CO_ASSERT(client, fmt_error(client.error()));
    auto flushed = co_await send(client->handle, args_of("FLUSHALL"));
    CO_ASSERT(flushed && flushed->is<Okay>(), text_of(flushed));
    // The first non-nil reply: none at first, then the one node holding a key answers.
    auto none = co_await send(client->handle, args_of("RANDOMKEY"));
    EXPECT_TRUE(none && none->is<Nil>()) << text_of(none);
    auto lone = co_await send(client->handle, args_of("SET", keys[1], "v1"));
    CO_ASSERT(lone, text_of(lone));
    for (int i = 0; i < 5; ++i) {
      auto random = co_await send(client->handle, args_of("RANDOMKEY"));
      const auto* key = random ? random->get_if<BulkString>() : nullptr;
      EXPECT_TRUE(key && key->bytes == keys[1]) << text_of(random);
    }
    // The nodes still answering when the first non-nil reply ended the wait are let go, not
    // reconnected under the requests that share their connections.
    EXPECT_EQ(client->counts->reconnects, 0);
    // The first answer decides, also when it is an error reply.
    auto kill = co_await send(client->handle, args_of("SCRIPT", "KILL"));
    CO_ASSERT(!kill, text_of(kill));
    EXPECT_EQ(kill.error().kind(), RespErrorKind::NotBusy) << fmt_error(kill.error());

    auto mset = co_await send(client->handle, args_of("MSET", keys[0], "v0", keys[1], "v1", keys[2], "v2"));
    EXPECT_TRUE(mset && mset->is<Okay>()) << text_of(mset);
    for (size_t i = 0; i < 3; ++i) {
      const std::string raw = cluster.command(cluster.primary_for_key(keys[i]), args_of("GET", keys[i]));
      EXPECT_NE(raw.find("v" + std::to_string(i)), std::string::npos) << "each key on its own node: " << raw;
    }
    // The reply follows the keys of the request, whatever node answered first.
    auto mget = co_await send(client->handle, args_of("MGET", keys[2], "mn:missing", keys[0], keys[1]));
    CO_ASSERT(mget, text_of(mget));
    EXPECT_EQ(texts_of(*mget), (std::vector<std::string>{"v2", "nil", "v0", "v1"})) << text_of(mget);

    auto dbsize = co_await send(client->handle, args_of("DBSIZE"));
    const auto* n = dbsize ? dbsize->get_if<int64_t>() : nullptr;
    EXPECT_TRUE(n && *n == 3) << text_of(dbsize);
    auto all_keys = co_await send(client->handle, args_of("KEYS", "*"));
    CO_ASSERT(all_keys, text_of(all_keys));
    auto listed = texts_of(*all_keys);
    std::sort(listed.begin(), listed.end());
    auto expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    auto info = co_await send(client->handle, args_of("INFO", "SERVER"));
    CO_ASSERT(info, text_of(info));
    const auto* by_node = info->get_if<Map>();
    CO_ASSERT(by_node, text_of(info));
    std::set<std::string> addresses;
    for (const auto& [address, section] : by_node->pairs) {
      const auto* a = address.get_if<BulkString>();
      if (a) addresses.insert(a->bytes);
      EXPECT_NE(fmt_value(section).find("redis_version"), std::string::npos);
    }
    std::set<std::string> primaries;
    for (auto* p : cluster.primaries()) primaries.insert(address_of(*p));
    EXPECT_EQ(addresses, primaries) << "one entry per primary, by address";

    // Subscribed on a primary and on a replica: the counts of every node add up.
    auto numsub = co_await send(client->handle, args_of("PUBSUB", "NUMSUB", "mn-channel", "mn-none"));
    CO_ASSERT(numsub, text_of(numsub));
    PairList counts;
    counts.emplace_back(RespValue::bulk("mn-channel"), RespValue::integer(2));
    counts.emplace_back(RespValue::bulk("mn-none"), RespValue::integer(0));
    EXPECT_EQ(fmt_value(*numsub), fmt_value(RespValue(Map{std::move(counts)})));
  }());
}

TEST(ClusterMultiNodeServer, ANodeWithoutConnectionFailsWhatMustReachEveryNode) {
  RedisCluster cluster;
  const std::vector<std::string> keys = keys_on_three_primaries(cluster);
  ASSERT_EQ(keys.size(), 3u);
  run_test([&]() -> asio::awaitable<void> {
    // No retry: a retried batch would refresh the slots and reconnect the node first.
    ClusterParams params = test_params(1000ms);
    params.retry_params.number_of_retries = 0;
    auto client = co_await start_test_client(node_infos(cluster), params);
    CO_ASSERT(client, fmt_error(client.error()));
    for (const auto& key : keys) {
      auto set = co_await send(client->handle, args_of("SET", key, "x"));
      CO_ASSERT(set, text_of(set));
    }
    RedisServer& gone = cluster.primary_for_key(keys[0]);
    client->core->container.remove_node(address_of(gone));
    for (const std::string& word : args_of("DBSIZE", "FLUSHALL")) {
      auto r = co_await send(client->handle, args_of(word));
      CO_ASSERT(!r, word + " answered " + text_of(r));
      EXPECT_EQ(r.error().kind(), RespErrorKind::ConnectionNotFoundForRoute) << word << ": " << fmt_error(r.error());
      EXPECT_EQ(r.error().detail(), address_of(gone)) << word;
    }
    // The same inside a batch: the batch fails before any of it is sent.
    CommandPipeline batch;
    batch.commands.push_back(std::make_shared<Cmd>(command_of(args_of("SET", keys[1], "changed"))));
    batch.commands.push_back(std::make_shared<Cmd>(command_of(args_of("DBSIZE"))));
    auto in_batch = co_await route_pipeline(client->handle, std::move(batch), 0, 2, std::nullopt, std::nullopt);
    CO_ASSERT(!in_batch, "the batch was answered");
    EXPECT_EQ(in_batch.error().kind(), RespErrorKind::ConnectionNotFoundForRoute) << fmt_error(in_batch.error());
    EXPECT_EQ(in_batch.error().detail(), address_of(gone));
    const std::string kept = cluster.command(cluster.primary_for_key(keys[1]), args_of("GET", keys[1]));
    EXPECT_NE(kept.find("x"), std::string::npos) << kept;
    // A command that takes the first answer does without the node.
    auto kill = co_await send(client->handle, args_of("SCRIPT", "KILL"));
    CO_ASSERT(!kill, text_of(kill));
    EXPECT_EQ(kill.error().kind(), RespErrorKind::NotBusy) << fmt_error(kill.error());
    // Nothing was flushed anywhere.
    for (const auto& key : keys) EXPECT_EQ(raw_dbsize(cluster, cluster.primary_for_key(key)), 1) << key;
  }());
}

}  // namespace
