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

TEST(ClusterTopologyServer, CreationFromOneSeedLearnsEveryNode) {
  test_support::RedisCluster cluster;
  const uint64_t connections_before = logger_core::total_connections();
  const uint64_t clients_before = logger_core::total_clients();
  run_test([&]() -> asio::awaitable<void> {
    {
      ClientConfig config = config_for(cluster, {0});
      auto inner = co_await create_cluster_client(config, std::nullopt);
      CO_ASSERT(inner, fmt_error(inner.error()));
      const NodeConnectionsContainer& container = inner->core->container;
      EXPECT_EQ(container.slot_map.slots.size(), 3u);
      EXPECT_EQ(container.node_map.size(), 6u) << display_node_map(container.node_map);
      for (auto* node : cluster.nodes()) {
        auto it = container.node_map.find(address_of(*node));
        CO_ASSERT(it != container.node_map.end(), address_of(*node));
        EXPECT_TRUE(it->second.management_connection) << address_of(*node);
      }
      EXPECT_NE(container.topology_hash, 0u);
      EXPECT_EQ(logger_core::total_connections(), connections_before + 12);
      EXPECT_EQ(logger_core::total_clients(), clients_before + 1);
      EXPECT_TRUE(inner->tasks.periodic_checks_task());
      EXPECT_TRUE(inner->tasks.connection_check_task());
      const std::vector<uint16_t> slots{0, 8000, 16383};
      for (uint16_t slot : slots) {
        auto found = container.connection_for_route(Route{slot, SlotRole::Master});
        CO_ASSERT(found, slot);
        EXPECT_EQ(found->address, address_of(cluster.primary_for_slot(slot))) << slot;
      }
    }
    co_await settle();
    EXPECT_EQ(logger_core::total_connections(), connections_before);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
  }());
}

TEST(ClusterTopologyServer, FailedFirstRefreshLeavesNothingCounted) {
  // A server without cluster support answers CLUSTER SLOTS with an error: no view, 4 attempts.
  test_support::RedisServer standalone;
  const uint64_t connections_before = logger_core::total_connections();
  const uint64_t clients_before = logger_core::total_clients();
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config;
    config.addresses.push_back(NodeAddress{standalone.host(), static_cast<uint16_t>(standalone.port())});
    auto inner = co_await create_cluster_client(config, std::nullopt);
    CO_ASSERT(!inner, "created against a standalone server");
    EXPECT_EQ(inner.error().kind(), RespErrorKind::ResponseError);
    EXPECT_EQ(inner.error().description(), "No topology views found");
    co_await settle();
    EXPECT_EQ(logger_core::total_connections(), connections_before);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
  }());
}

TEST(ClusterTopologyServer, RefreshGateLetsOneRunAndIsFreeAfterACancelledCaller) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = config_for(cluster, {0});
    config.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Disabled};
    auto inner = co_await create_cluster_client(config, std::nullopt);
    CO_ASSERT(inner, fmt_error(inner.error()));
    std::shared_ptr<ClusterCore> core = inner->core;

    {
      SCOPED_TRACE("two calls at once: one CLUSTER SLOTS round");
      const uint64_t before = cluster_slots_calls(cluster);
      std::vector<asio::awaitable<RespResult<void>>> calls;
      calls.push_back(slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited));
      calls.push_back(slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited));
      auto results = co_await aio::join_all(std::move(calls));
      EXPECT_TRUE(results[0]) << fmt_error(results[0].error());
      EXPECT_TRUE(results[1]) << fmt_error(results[1].error());
      EXPECT_EQ(cluster_slots_calls(cluster) - before, 6u);
      EXPECT_FALSE(core->slot_refresh_state.in_progress);
    }
    {
      SCOPED_TRACE("the caller gives up in the middle of the vote");
      test_support::RedisServer& stopped = *cluster.replicas().front();
      stopped.pause();
      auto refresh = slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      const bool finished = co_await aio::with_timeout(refresh_done(std::move(refresh)), 200ms);
      stopped.resume();
      EXPECT_FALSE(finished);
      EXPECT_FALSE(core->slot_refresh_state.in_progress);
      const auto last = core->slot_refresh_state.last_refresh;
      auto next = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      EXPECT_TRUE(next) << fmt_error(next.error());
      EXPECT_NE(core->slot_refresh_state.last_refresh, last) << "the next refresh was turned away";
      EXPECT_EQ(core->container.node_map.size(), 6u) << display_node_map(core->container.node_map);
    }
    {
      SCOPED_TRACE("rate-limited right after a refresh: skipped");
      const uint64_t before = cluster_slots_calls(cluster);
      auto skipped = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::RateLimited);
      EXPECT_TRUE(skipped);
      EXPECT_EQ(cluster_slots_calls(cluster), before);
    }
    core.reset();
    drop_cluster_inner(*inner);
  }());
}

TEST(ClusterTopologyServer, RefreshWithAStoppedNodeEndsWithinAFewTimeouts) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    ClientConfig config = config_for(cluster, {0});
    config.connection_timeout = 500;
    config.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Disabled};
    auto inner = co_await create_cluster_client(config, std::nullopt);
    CO_ASSERT(inner, fmt_error(inner.error()));
    std::shared_ptr<ClusterCore> core = inner->core;
    test_support::RedisServer& stopped = *cluster.replicas().front();
    stopped.pause();
    const auto start = std::chrono::steady_clock::now();
    auto refreshed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopped.resume();
    EXPECT_TRUE(refreshed) << fmt_error(refreshed.error());
    EXPECT_LT(elapsed, 5s);
    EXPECT_FALSE(core->slot_refresh_state.in_progress);
    EXPECT_EQ(core->container.slot_map.slots.size(), 3u);
    core.reset();
    drop_cluster_inner(*inner);
  }());
}

}  // namespace
