// A cluster connection against a real 6-node cluster: its creation, the slot refresh gate, and
// refreshes with a node that does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/child_tasks.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_creation.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_topology_test_util.hpp"
#include "redis_cluster.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::run_test;
using namespace cluster_topology_test;

// The client is given node 0 alone, so the other five entries of its node map can only come from
// what the cluster reports. The test then follows the client to its end and checks that nothing it
// opened stays counted.
TEST(ClusterTopologyServer, CreationFromOneSeedLearnsEveryNode) {
  test_support::RedisCluster cluster;
  // Both totals are read before the client exists, and the later checks compare differences, so
  // whatever was counted earlier does not matter.
  const uint64_t connections_before = logger_core::total_connections();
  const uint64_t clients_before = logger_core::total_clients();
  run_test([&]() -> asio::awaitable<void> {
    {
      // The settings and the client live in this block only. The client is destroyed at the
      // closing brace, which has to come before settle() and the final count checks.
      ClientConfig config = config_for(cluster, {0});
      auto inner = co_await must_create(config);
      const NodeConnectionsContainer& container = inner.core->container;
      EXPECT_EQ(container.slot_map.slots.size(), 3u);
      EXPECT_EQ(container.node_map.size(), 6u) << display_node_map(container.node_map);
      for (auto* node : cluster.nodes()) {
        auto it = container.node_map.find(address_of(*node));
        // ASSERT_* of gtest leaves with a plain return, which a coroutine does not allow, so
        // CO_ASSERT is used where going on would dereference a missing entry.
        CO_ASSERT(it != container.node_map.end(), address_of(*node));
        EXPECT_TRUE(it->second.management_connection) << address_of(*node);
      }
      EXPECT_NE(container.topology_hash, 0u);
      // Twelve is 6 nodes times 2 connections, one for user commands and one for management. A
      // connection left over from the first contact with the seed would make it 13.
      EXPECT_EQ(logger_core::total_connections(), connections_before + 12);
      EXPECT_EQ(logger_core::total_clients(), clients_before + 1);
      EXPECT_TRUE(inner.tasks.periodic_checks_task());
      EXPECT_TRUE(inner.tasks.connection_check_task());
      // The lowest slot, one from the middle and the highest. In an even three-way split (0-5460,
      // 5461-10922, 10923-16383) each of them falls to another primary.
      const std::vector<uint16_t> slots{0, 8000, 16383};
      for (uint16_t slot : slots) {
        auto found = container.connection_for_route(Route{slot, SlotRole::Master});
        CO_ASSERT(found, slot);
        // The expected address comes from the test cluster's own record and not from the client's
        // slot map, so a wrongly read map cannot confirm itself.
        EXPECT_EQ(found->address, address_of(cluster.primary_for_slot(slot))) << slot;
      }
    }
    // The wait must stay between the end of the client and the counts: its tasks run on this
    // executor and need a turn to unwind.
    co_await settle();
    EXPECT_EQ(logger_core::total_connections(), connections_before);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
  }());
}

// Creation must report the failure as an error value and release what it opened on the way, after
// all its attempts are used up.
TEST(ClusterTopologyServer, FailedFirstRefreshLeavesNothingCounted) {
  // A server without cluster support answers CLUSTER SLOTS with an error: no view, 4 attempts.
  test_support::RedisServer standalone;
  const uint64_t connections_before = logger_core::total_connections();
  const uint64_t clients_before = logger_core::total_clients();
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config;
    config.addresses.push_back(NodeAddress{standalone.host(), static_cast<uint16_t>(standalone.port())});
    // The clock starts before the creation, because the pauses between attempts are part of what
    // is measured.
    const auto start = std::chrono::steady_clock::now();
    auto inner = co_await create_cluster_client(config, std::nullopt);
    CO_ASSERT(!inner, "created against a standalone server");
    EXPECT_EQ(inner.error().kind(), RespErrorKind::ResponseError);
    // The error is the vote's own text, not the message the server sent: an attempt in which no
    // node gives a view ends like a vote without answers.
    EXPECT_EQ(inner.error().description(), "No topology views found");
    // The first attempt and its three retries, 500, 750 and 1125 ms apart (each 0.8 to 1.2 times).
    const std::string stats = standalone.connect().command({"INFO", "commandstats"});
    EXPECT_EQ(stat_field(stats, "cmdstat_cluster|slots", "calls="), 4u) << stats;
    // The shortest possible total of the pauses: (500 + 750 + 1125) * 0.8 = 1900 ms. There is no
    // upper check, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    co_await settle();
    EXPECT_EQ(logger_core::total_connections(), connections_before);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
  }());
}

// The three steps share one client and build on each other: the last one needs the refresh that
// ends the second to have just happened.
TEST(ClusterTopologyServer, RefreshGateLetsOneRunAndIsFreeAfterACancelledCaller) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    // A periodic check would send CLUSTER SLOTS on its own and could hold the gate, which would
    // upset both the call counts and the in_progress checks.
    ClientConfig config = unchecked_config_for(cluster, {0});
    auto inner = co_await must_create(config);
    std::shared_ptr<ClusterCore> core = inner.core;

    {
      SCOPED_TRACE("two calls at once: one CLUSTER SLOTS round");
      // Creation has already sent CLUSTER SLOTS, so only the growth from here on is compared.
      const uint64_t before = cluster_slots_calls(cluster);
      std::vector<asio::awaitable<RespResult<void>>> calls;
      // An asio awaitable does not start until it is awaited. Both refreshes are therefore only
      // prepared here, and join_all sets them going together.
      calls.push_back(slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited));
      calls.push_back(slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited));
      auto results = co_await aio::join_all(std::move(calls));
      EXPECT_TRUE(results[0]) << fmt_error(results[0].error());
      EXPECT_TRUE(results[1]) << fmt_error(results[1].error());
      // Six calls are one round over six nodes; two rounds would give 12. Both callers still see
      // success, so a refresh that finds the gate taken is not an error.
      EXPECT_EQ(cluster_slots_calls(cluster) - before, 6u);
      EXPECT_FALSE(core->slot_refresh_state.in_progress);
    }
    {
      SCOPED_TRACE("the caller gives up in the middle of the vote");
      test_support::RedisServer& stopped = *cluster.replicas().front();
      // A paused server keeps its connections but answers nothing, which holds the vote open long
      // enough to be cancelled.
      stopped.pause();
      auto refresh = slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      // The 200 ms lie well below the 1000 ms connection_timeout from config_for, so the caller
      // gives up while the vote still waits. A false result means that the time ran out.
      const bool finished = co_await aio::with_timeout(refresh_done(std::move(refresh)), 200ms);
      // The node is resumed before the next refresh, which is expected to keep six nodes in the
      // map.
      stopped.resume();
      EXPECT_FALSE(finished);
      // The flag has to be cleared by the unwinding of the cancelled coroutine. If it stayed set,
      // later refreshes would be turned away as if one were still running.
      EXPECT_FALSE(core->slot_refresh_state.in_progress);
      const auto last = core->slot_refresh_state.last_refresh;
      auto next = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      EXPECT_TRUE(next) << fmt_error(next.error());
      // Success alone proves little, since a call that is turned away also succeeds. Only a
      // changed last_refresh shows that this refresh really ran.
      EXPECT_NE(core->slot_refresh_state.last_refresh, last) << "the next refresh was turned away";
      EXPECT_EQ(core->container.node_map.size(), 6u) << display_node_map(core->container.node_map);
    }
    {
      SCOPED_TRACE("rate-limited right after a refresh: skipped");
      const uint64_t before = cluster_slots_calls(cluster);
      // The refresh just above set last_refresh a moment ago, so the rate limit applies. The
      // skipped call reports success and sends no query.
      auto skipped = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::RateLimited);
      EXPECT_TRUE(skipped);
      EXPECT_EQ(cluster_slots_calls(cluster), before);
    }
  }());
}

TEST(ClusterTopologyServer, RefreshWithAStoppedNodeEndsWithinAFewTimeouts) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = unchecked_config_for(cluster, {0});
    // A short timeout keeps the wait for the silent node small; the 5 s limit below equals ten of
    // these.
    config.connection_timeout = 500;
    auto inner = co_await must_create(config);
    std::shared_ptr<ClusterCore> core = inner.core;
    test_support::RedisServer& stopped = *cluster.replicas().front();
    // The pause comes after creation, so the client already has connections to the node and meets
    // the silence in its queries.
    stopped.pause();
    {
      SCOPED_TRACE("the vote: the stopped node times out, gives no view and is no reconnect candidate");
      // Asking 6 of 6 nodes makes sure that the random choice includes the stopped one. The other
      // five still agree on a view.
      auto voted = co_await topology_from_random_nodes(core, 6, 0);
      EXPECT_TRUE(voted.topology) << fmt_error(voted.topology.error());
      EXPECT_EQ(voted.reconnect_candidates, std::vector<std::string>{});
    }
    // Timing starts after the vote above, so its wait for the stopped node is not counted.
    const auto start = std::chrono::steady_clock::now();
    auto refreshed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopped.resume();
    EXPECT_TRUE(refreshed) << fmt_error(refreshed.error());
    EXPECT_LT(elapsed, 5s);
    EXPECT_FALSE(core->slot_refresh_state.in_progress);
    EXPECT_EQ(core->container.slot_map.slots.size(), 3u);
  }());
}

TEST(ClusterTopologyServer, TopologyCheckRebuildsManagementConnectionsThatFailedTheQuery) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = unchecked_config_for(cluster, {0});
    auto inner = co_await must_create(config);
    std::shared_ptr<ClusterCore> core = inner.core;
    // This copy keeps the connections from before the kill, to tell later which ones were
    // replaced.
    const NodeMap before = core->container.node_map;
    const uint64_t connections = logger_core::total_connections();
    {
      SCOPED_TRACE("unchanged topology, every query answered");
      // The baseline: with healthy connections the check reports no change and starts no
      // reconnect. The tasks seen later thus come from the failed queries.
      auto same = co_await check_for_topology_diff(core, SlotRefreshPolicy::NotRateLimited);
      CO_ASSERT(same, fmt_error(same.error()));
      EXPECT_FALSE(*same);
      EXPECT_TRUE(core->container.refresh_tasks.empty());
    }
    // The check picks the nodes it asks by itself, so the management connections are killed on all
    // six. Selecting by client name leaves the user connections open.
    for (auto* node : cluster.nodes()) {
      const std::string list = cluster.command(*node, {"CLIENT", "LIST"});
      for (const std::string& id : client_ids_named(list, std::string(MANAGEMENT_CONNECTION_NAME)))
        cluster.command(*node, {"CLIENT", "KILL", "ID", id});
    }
    // Gives the client time to notice the closed sockets before the check uses them.
    co_await sleep_for(200ms);
    auto changed = co_await check_for_topology_diff(core, SlotRefreshPolicy::NotRateLimited);
    CO_ASSERT(changed, fmt_error(changed.error()));
    EXPECT_FALSE(*changed) << "a failed query is no topology change";
    // The two nodes asked get a new management connection beside the user connection they had.
    const bool rebuilt = co_await eventually(
        [&] {
          size_t renewed = 0;
          for (const auto& [address, node] : core->container.node_map) {
            const NodeConnections& old = before.at(address);
            // Nodes that were not asked keep their dead management connection and are passed over
            // here, so only rebuilt ones reach the comparison.
            if (!node.management_connection || aio::is_stream_closed(node.management_connection->conn)) continue;
            EXPECT_EQ(node.user_connection.conn.stream_closed, old.user_connection.conn.stream_closed) << address;
            // stream_closed serves as the identity of a connection: a value other than the old one
            // means a new connection, and the comparison adds 1.
            renewed += node.management_connection->conn.stream_closed != old.management_connection->conn.stream_closed;
          }
          // Exactly two, not at least two: a rebuild of nodes that were not asked must fail the
          // test. No refresh task may be left running either.
          return renewed == 2 && core->container.node_map.size() == 6 && core->container.refresh_tasks.empty();
        },
        5s);
    EXPECT_TRUE(rebuilt) << display_node_map(core->container.node_map);
    // A rebuilt connection takes the place of the old one, so the total is the same as before the
    // kills.
    EXPECT_EQ(logger_core::total_connections(), connections);
  }());
}

}  // namespace
