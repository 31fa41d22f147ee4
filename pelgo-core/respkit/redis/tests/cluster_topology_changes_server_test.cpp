// A cluster connection that follows a real cluster without request traffic: failovers found by
// the periodic check, killed connections remade by the checker, a client closed while a node is
// down, a restart of every node, and subscriptions that follow their slot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_creation.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_routing.hpp"
#include "cluster_topology_test_util.hpp"
#include "redis_cluster.hpp"
#include "redis_server.hpp"
#include "reply_conversions.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::run_test;
using namespace cluster_topology_test;

// Reads the primary from the connection the container would pick for a write to the slot. It is
// empty while there is no such connection, so a polling caller simply tries again.
std::optional<std::string> primary_in_map(const ClusterCore& core, uint16_t slot) {
  auto found = core.container.connection_for_route(Route{slot, SlotRole::Master});
  if (!found) return std::nullopt;
  return found->address;
}

// The check interval, the longest rate-limit wait and the failover itself.
constexpr auto NEW_PRIMARY_LIMIT = 1s + 30s + 10s;

// A client without request traffic, checked every second: once `change` has made the first
// replica of the primary of `slot` the new primary, the slot map names it in time.
void expect_new_primary_found(test_support::RedisCluster& cluster, uint16_t slot,
                              const std::function<void(test_support::RedisServer& primary)>& change) {
  // The closure is a temporary that lives until the run_test call ends, so its captured references
  // stay valid while the coroutine runs. The 90 s allowed must stay above the 41 s wait inside, or
  // a slow failover would end as a timeout without the message below.
  run_test(
      [&]() -> asio::awaitable<void> {
        ClientConfig config = config_for(cluster, {0});
        config.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Manual, 1s};
        auto inner = co_await must_create(config);
        const ClusterCore& core = *inner.core;
        test_support::RedisServer& old_primary = cluster.primary_for_slot(slot);
        // Looked up before the change, while the replica still belongs to the old primary.
        const std::string replica = address_of(*cluster.replicas_of(old_primary).front());
        // Without this, a map that named the replica from the start would let the wait below
        // succeed at once.
        EXPECT_EQ(primary_in_map(core, slot), address_of(old_primary));
        change(old_primary);
        // Polls up to 1 + 30 + 10 = 41 s and ends as soon as the map names the replica.
        const bool moved = co_await eventually(
            [&] { return primary_in_map(core, slot) == std::optional<std::string>(replica); }, NEW_PRIMARY_LIMIT);
        EXPECT_TRUE(moved) << primary_in_map(core, slot).value_or("none");
      }(),
      90s);
}

TEST(ClusterTopologyChanges, PeriodicCheckFindsThePrimaryOfAManualFailover) {
  test_support::RedisCluster cluster;
  expect_new_primary_found(cluster, 0, [&](test_support::RedisServer& primary) {
    // CLUSTER FAILOVER goes to the replica that is to take over. The OK means that the request was
    // accepted; the roles change afterwards, so the caller has to wait for the result.
    EXPECT_EQ(cluster.command(*cluster.replicas_of(primary).front(), {"CLUSTER", "FAILOVER"}), "+OK\r\n");
  });
}

TEST(ClusterTopologyChanges, PeriodicCheckFindsThePrimaryAfterOneIsKilled) {
  test_support::ClusterOptions options;
  // The other nodes declare a primary failed only after this timeout, and the election comes after
  // that. A short one keeps both well within the wait.
  options.node_timeout = 1000ms;
  test_support::RedisCluster cluster(options);
  expect_new_primary_found(cluster, 16000, [](test_support::RedisServer& primary) { primary.kill_hard(); });
}

TEST(ClusterTopologyChanges, CheckerRemakesTheConnectionsOfAKilledClientSet) {
  test_support::RedisCluster cluster;
  // The counter may already include other connections, so the checks use differences from this
  // value.
  const uint64_t connections_before = logger_core::total_connections();
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = unchecked_config_for(cluster, {0});
    auto inner = co_await must_create(config);
    const ClusterCore& core = *inner.core;
    const uint64_t connected = logger_core::total_connections();
    // Six nodes with two connections each, one for user commands and one for management.
    EXPECT_EQ(connected, connections_before + 12);
    test_support::RedisServer& node = cluster.node(1);
    const std::string address = address_of(node);
    // Kept so that the new connection can be compared with the one that is about to be killed.
    auto old = core.container.connection_details_for_address(address);
    // CO_ASSERT is used because the plain return inside gtest's ASSERT macros is not allowed in a
    // coroutine.
    CO_ASSERT(old && old->management_connection, address);

    cluster.command(node, {"CLIENT", "KILL", "TYPE", "normal"});
    const auto start = std::chrono::steady_clock::now();
    const bool remade = co_await eventually(
        [&] {
          // Looked up anew on each poll, since a remade connection replaces the node's entry.
          auto now = core.container.connection_details_for_address(address);
          // An open stream alone is not enough: right after the kill the old connection may not
          // have noticed yet. A different stream_closed object proves that this is a new
          // connection.
          return now && now->management_connection && !aio::is_stream_closed(now->user_connection.conn) &&
                 now->user_connection.conn.stream_closed != old->user_connection.conn.stream_closed;
        },
        6s);
    EXPECT_TRUE(remade) << display_node_map(core.container.node_map);
    // Woken by the disconnection, not by its 3 s interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(core.container.refresh_tasks.empty());
    // Back to the same total, so the lost connections were replaced and none was left over or
    // added twice.
    EXPECT_EQ(logger_core::total_connections(), connected);
  }());
}

TEST(ClusterTopologyChanges, ClosingWhileANodeIsDownLeavesNothingBehind) {
  test_support::RedisCluster cluster;
  // A replica, so the primaries that serve the slots stay up.
  test_support::RedisServer& down = *cluster.replicas().front();
  std::vector<test_support::RedisServer*> up;
  for (auto* n : cluster.nodes())
    if (n != &down) up.push_back(n);
  // In the same order as up, so index i means the same node in the comparison at the end. The node
  // that goes down is left out, as it could not answer.
  std::vector<uint64_t> clients_before;
  for (auto* n : up) clients_before.push_back(info_field(cluster, *n, "connected_clients"));
  const uint64_t connections_before = logger_core::total_connections();
  run_test([&]() -> asio::awaitable<void> {
    // These outlive the inner block in order to watch what the close leaves. The pointer is weak,
    // so that watching does not itself keep the core alive.
    std::weak_ptr<ClusterCore> weak;
    std::vector<aio::TaskHandle> refresh_tasks;
    {
      ClientConfig config = config_for(cluster, {0});
      auto inner = co_await must_create(config);
      weak = inner.core;
      const ClusterCore& core = *inner.core;
      down.kill_hard();
      // The close has to happen while a refresh task exists for the dead node, so the test waits
      // for one first.
      const bool refreshing =
          co_await eventually([&] { return core.container.refresh_tasks.contains(address_of(down)); }, 5s);
      CO_ASSERT(refreshing, "no refresh task for the node that went down");
      // The handles are copied now because the container that lists them belongs to the core about
      // to be dropped.
      for (const auto& [address, state] : core.container.refresh_tasks) refresh_tasks.push_back(state.handle);
      drop_cluster_inner(inner);
    }
    const bool gone = co_await eventually(
        [&] {
          // Both are needed: the core must be freed and the saved tasks must have ended.
          bool finished = weak.expired();
          for (const auto& t : refresh_tasks) finished = finished && t.is_finished();
          return finished;
        },
        1s);
    EXPECT_TRUE(gone) << "core or refresh task still there a second after the close";
    EXPECT_EQ(logger_core::total_connections(), connections_before);
    // A server notices a closed connection a little later than the client closes it, so its count
    // is polled. Fewer clients than before is fine; more is not.
    const bool dropped = co_await eventually(
        [&] {
          for (size_t i = 0; i < up.size(); ++i)
            if (info_field(cluster, *up[i], "connected_clients") > clients_before[i]) return false;
          return true;
        },
        1s);
    EXPECT_TRUE(dropped) << "servers still see the client's connections";
  }());
}

TEST(ClusterTopologyChanges, RecoveryFromTheInitialNodesAfterEveryNodeRestarted) {
  test_support::RedisCluster cluster;
  const uint64_t connections_before = logger_core::total_connections();
  run_test([&]() -> asio::awaitable<void> {
    // All six nodes are given as initial nodes, the set that the recovery goes back to.
    ClientConfig config = config_for(cluster, {0, 1, 2, 3, 4, 5});
    auto setup = cluster_setup_from_config(config);
    CO_ASSERT(setup, fmt_error(setup.error()));
    // Without the checker, nothing but the recovery reconnects.
    setup->params.connection_check_interval.reset();
    setup->params.periodic_check_interval.reset();
    // Created from the setup directly, so that the changed parameters are the ones in use.
    auto inner = co_await create_cluster_connection(setup->initial_nodes, setup->params, std::nullopt);
    CO_ASSERT(inner, fmt_error(inner.error()));
    std::shared_ptr<ClusterCore> core = inner->core;

    // The nodes are all stopped before the first restarts, so no old connection can survive and no
    // running node can help the client along.
    for (auto* n : cluster.nodes()) n->stop();
    for (auto* n : cluster.nodes()) n->restart();
    // The recovery is a single call here, so the cluster has to be ready before it.
    cluster.wait_ready();
    co_await recover_from_initial_nodes(core);

    EXPECT_EQ(core->container.node_map.size(), 6u) << display_node_map(core->container.node_map);
    for (const auto& [address, node] : core->container.node_map) {
      EXPECT_FALSE(aio::is_stream_closed(node.user_connection.conn)) << address;
      EXPECT_TRUE(node.management_connection) << address;
    }
    // The same 12 as a first connect: the dead connections no longer count and none was made
    // twice.
    EXPECT_EQ(logger_core::total_connections(), connections_before + 12);
  }());
}

TEST(ClusterTopologyChanges, ShardedSubscriptionsFollowTheirSlot) {
  test_support::RedisCluster cluster;
  const std::vector<std::string> channels{"news", "sport", "weather", "traffic"};
  run_test([&]() -> asio::awaitable<void> {
    // The client delivers pushed messages into tx; the message published after the move is read
    // from rx.
    auto [tx, rx] = aio::PushChannel::create(aio::UNBOUNDED);
    ClientConfig config = config_for(cluster, {0});
    config.pubsub_subscriptions =
        SubscriptionMap{{SubscriptionKind::Sharded, std::unordered_set<std::string>(channels.begin(), channels.end())}};
    auto inner = co_await must_create(config, tx);
    std::shared_ptr<ClusterCore> core = inner.core;
    // No channel may be left waiting for a node once the connection has been created.
    EXPECT_TRUE(core->unassigned_subscriptions.empty());
    for (const std::string& channel : channels) {
      // Checked on both sides: the server counts one subscriber, and the client's own record puts
      // the channel under the same node.
      test_support::RedisServer& owner = cluster.primary_for_key(channel);
      EXPECT_EQ(shard_subscribers(cluster, owner, channel), "1") << channel;
      EXPECT_TRUE(core->subscriptions_by_address[address_of(owner)][SubscriptionKind::Sharded].contains(channel))
          << channel;
    }

    const std::string moved = channels[0];
    // A sharded channel is hashed to a slot like a key, so moving that slot moves the
    // subscription.
    const uint16_t slot = cluster.key_slot(moved);
    test_support::RedisServer& from = cluster.primary_for_slot(slot);
    test_support::RedisServer* to = nullptr;
    // Settles on the last primary that is not the current owner.
    for (auto* p : cluster.primaries())
      if (p != &from) to = p;
    CO_ASSERT(to, "no second primary");
    const std::string to_id = cluster.node_id(*to);
    // The new owner is told first. If the old one were told before it, it would redirect clients
    // to a node that does not yet accept the slot.
    EXPECT_EQ(cluster.command(*to, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id}), "+OK\r\n");
    for (auto* p : cluster.primaries()) {
      // The target already has the change, so just the other primaries are told.
      if (p != to) {
        EXPECT_EQ(cluster.command(*p, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id}), "+OK\r\n");
      }
    }
    cluster.wait_ready();
    // Run and awaited directly, so the checks below see the finished result and need no polling.
    auto refreshed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
    CO_ASSERT(refreshed, fmt_error(refreshed.error()));

    // One on the new owner and none on the old: the subscription was moved, not doubled.
    EXPECT_EQ(shard_subscribers(cluster, *to, moved), "1");
    EXPECT_EQ(shard_subscribers(cluster, from, moved), "0");
    EXPECT_TRUE(core->subscriptions_by_address[address_of(*to)][SubscriptionKind::Sharded].contains(moved));
    // The reply is the number of clients that received the message, here the one subscription.
    EXPECT_EQ(cluster.command(*to, {"SPUBLISH", moved, "hello"}), ":1\r\n");
    // Arrives through the channel made before the move, so the receiver has nothing to do when its
    // slot changes owner.
    auto message = co_await next_smessage(rx, moved, 5000ms);
    EXPECT_EQ(message, std::optional<std::string>("hello"));
    // The owners are asked for again, since one of them changed, and the channels that did not
    // move must still have one subscriber each.
    for (const std::string& channel : channels)
      EXPECT_EQ(shard_subscribers(cluster, cluster.primary_for_key(channel), channel), "1") << channel;
  }());
}

TEST(ClusterTopologyChanges, SubscriptionsStayUnplacedUnderResp2) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = config_for(cluster, {0});
    // RESP2 has no push messages. Creating the client still has to succeed, with the subscription
    // recorded but not sent.
    config.protocol = RespProtocol::RESP2;
    config.pubsub_subscriptions = SubscriptionMap{{SubscriptionKind::Sharded, {"news"}}};
    auto inner = co_await must_create(config);
    EXPECT_TRUE(inner.core->subscriptions_by_address.empty());
    // The channel is kept in the unassigned set and not dropped.
    EXPECT_TRUE(inner.core->unassigned_subscriptions.at(SubscriptionKind::Sharded).contains("news"));
    // The server's own count confirms that no subscribe command reached the owner.
    EXPECT_EQ(shard_subscribers(cluster, cluster.primary_for_key("news"), "news"), "0");
  }());
}

}  // namespace
