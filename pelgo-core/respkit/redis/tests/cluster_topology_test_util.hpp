// Helpers for the tests of a cluster connection against a real cluster: client settings naming
// some of its nodes, what the servers count, and short waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "client_config.hpp"
#include "cluster_async/cluster_creation.hpp"
#include "redis_cluster.hpp"
#include "redis_server.hpp"
#include "reply_conversions.hpp"
#include "types.hpp"

namespace cluster_topology_test {

namespace asio = boost::asio;

inline std::string address_of(const test_support::RedisServer& node) {
  return node.host() + ":" + std::to_string(node.port());
}

// Settings of a client that knows the cluster by the nodes at `seeds`.
inline redis::ClientConfig config_for(test_support::RedisCluster& cluster, const std::vector<size_t>& seeds) {
  redis::ClientConfig config;
  config.cluster_mode_enabled = true;
  for (size_t i : seeds)
    config.addresses.push_back(
        redis::NodeAddress{cluster.node(i).host(), static_cast<uint16_t>(cluster.node(i).port())});
  config.connection_timeout = 1000;
  return config;
}

// The same without the periodic topology check: nothing but the test asks for the topology.
inline redis::ClientConfig unchecked_config_for(test_support::RedisCluster& cluster, const std::vector<size_t>& seeds) {
  redis::ClientConfig config = config_for(cluster, seeds);
  config.periodic_checks = redis::PeriodicChecks{redis::PeriodicChecks::Kind::Disabled};
  return config;
}

// The number after `field` in the first line of `text` that names `stat` ("calls=" of
// "cmdstat_cluster|slots"); 0 when absent.
inline uint64_t stat_field(const std::string& text, const std::string& stat, const std::string& field) {
  const size_t line = text.find(stat + ":");
  if (line == std::string::npos) return 0;
  const size_t at = text.find(field, line);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + field.size()));
}

// CLUSTER SLOTS calls served by the running nodes.
inline uint64_t cluster_slots_calls(test_support::RedisCluster& cluster) {
  uint64_t sum = 0;
  for (auto* node : cluster.nodes()) {
    if (!node->running() || node->paused()) continue;
    sum += stat_field(cluster.command(*node, {"INFO", "commandstats"}), "cmdstat_cluster|slots", "calls=");
  }
  return sum;
}

// The value of `field` in a node's INFO ("connected_clients").
inline uint64_t info_field(test_support::RedisCluster& cluster, const test_support::RedisServer& node,
                           const std::string& field) {
  const std::string info = cluster.command(node, {"INFO"});
  const size_t at = info.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(info.substr(at + field.size() + 1));
}

// The ids of the clients named `name` in a CLIENT LIST reply.
inline std::vector<std::string> client_ids_named(const std::string& client_list, const std::string& name) {
  std::vector<std::string> ids;
  const std::string field = " name=" + name + " ";
  for (size_t at = client_list.find(field); at != std::string::npos; at = client_list.find(field, at + 1)) {
    const size_t line = client_list.rfind("id=", at);
    if (line == std::string::npos) continue;
    ids.push_back(client_list.substr(line + 3, client_list.find(' ', line) - line - 3));
  }
  return ids;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Time for aborted tasks to unwind and released connections to close.
inline asio::awaitable<void> settle() { co_await sleep_for(std::chrono::milliseconds(300)); }

// Polls `pred` every 50 ms until it holds or `limit` passes.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
}

inline asio::awaitable<void> refresh_done(asio::awaitable<redis::RespResult<void>> refresh) {
  auto r = co_await std::move(refresh);
  (void)r;
}

// The subscribers of a shard channel on `node`, by PUBSUB SHARDNUMSUB.
inline std::string shard_subscribers(test_support::RedisCluster& cluster, const test_support::RedisServer& node,
                                     const std::string& channel) {
  const std::string reply = cluster.command(node, {"PUBSUB", "SHARDNUMSUB", channel});
  const size_t colon = reply.rfind(':');
  return colon == std::string::npos ? reply : reply.substr(colon + 1, reply.find('\r', colon) - colon - 1);
}

// The text after the channel name of the first push of kind `tag` on `channel` (a message, or
// the count of a subscription notice), skipping every other push; none within `limit`.
inline asio::awaitable<std::optional<std::string>> next_push(redis::aio::PushChannel::Receiver& rx,
                                                             redis::PushKindTag tag, std::string channel,
                                                             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto received = co_await redis::aio::with_timeout(rx.receive(), std::chrono::milliseconds(100));
    if (!received || !*received) continue;
    const redis::PushInfo& push = **received;
    if (push.kind.tag != tag || push.data.size() < 2) continue;
    auto name = redis::value_to_string(push.data[0]);
    auto text = push.data[1].is<int64_t>()
                    ? redis::RespResult<std::string>(std::to_string(*push.data[1].get_if<int64_t>()))
                    : redis::value_to_string(push.data[1]);
    if (name && *name == channel && text) co_return *text;
  }
  co_return std::nullopt;
}

// The first sharded message on `channel`, skipping subscription notices; none within `limit`.
inline asio::awaitable<std::optional<std::string>> next_smessage(redis::aio::PushChannel::Receiver& rx,
                                                                 std::string channel, std::chrono::milliseconds limit) {
  auto text = co_await next_push(rx, redis::PushKindTag::SMessage, std::move(channel), limit);
  co_return text;
}

// A created cluster connection; the test fails (by exception) when the creation does.
inline asio::awaitable<redis::cluster_async::ClusterConnectionInner> must_create(
    redis::ClientConfig config, std::optional<redis::aio::PushSender> push_sender = std::nullopt) {
  auto inner = co_await redis::cluster_async::create_cluster_client(std::move(config), std::move(push_sender));
  if (!inner) throw std::runtime_error("cluster creation failed: " + redis::fmt_error(inner.error()));
  co_return std::move(*inner);
}

}  // namespace cluster_topology_test
