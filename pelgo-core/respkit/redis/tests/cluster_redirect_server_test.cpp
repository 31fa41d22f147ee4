// Redirects against a real cluster: a slot moved behind the client's back (MOVED, the map
// corrected), also when the nodes name no endpoint, and a live migration (ASK) under load.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aio/child_tasks.hpp"
#include "cluster_migration_test_util.hpp"
#include "cluster_request_test_util.hpp"
#include "counting_counter.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using cluster_request_test::Migration;
using test_support::RedisCluster;
using test_support::RedisServer;

// Reads only the client's own slot map and asks no node, so a test can tell a corrected map from a
// request that merely got through. An uncovered slot gives nullopt, which equals no address.
std::optional<std::string> primary_in_map(const ClusterCore& core, uint16_t slot) {
  auto shard = shard_for_slot(core.container.slot_map, slot);
  if (!shard) return std::nullopt;
  return shard->primary;
}

// The client learns the map and writes the key, the slot then changes owner through Migration, and
// the GET goes out on the stale map. It needs a cluster with no other key in that slot.
asio::awaitable<void> moved_slot_is_followed(RedisCluster& cluster, std::string key) {
  auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
  CO_ASSERT(client, fmt_error(client.error()));
  auto set = co_await send(client->handle, args_of("SET", key, "before"));
  CO_ASSERT(set, text_of(set));
  const uint16_t slot = cluster.key_slot(key);
  Migration m(cluster, slot);
  // The SET above made the only key of the slot, so one key moves although up to 100 may.
  EXPECT_EQ(m.move_keys(100), 1u);
  m.finish();
  // Taken after the move and right before the GET, so the increase checked below belongs to the
  // redirected request alone.
  const int refreshes = client->counts->slot_refreshes;
  auto get = co_await send(client->handle, args_of("GET", key));
  auto* v = get ? get->get_if<BulkString>() : nullptr;
  EXPECT_TRUE(v && v->bytes == "before") << text_of(get);
  EXPECT_EQ(primary_in_map(*client->core, slot), address_of(*m.to)) << "the map follows the MOVED answer";
  EXPECT_EQ(client->counts->slot_refreshes, refreshes + 1);
  // The corrected map sends the next ones straight to the new owner.
  auto again = co_await send(client->handle, args_of("SET", key, "after"));
  EXPECT_TRUE(again) << text_of(again);
  EXPECT_EQ(client->counts->slot_refreshes, refreshes + 1);
  // Asks the new owner without the client. The reply is raw protocol text with its length header,
  // hence a search and not a comparison.
  const std::string raw = cluster.command(*m.to, {"GET", key});
  EXPECT_NE(raw.find("after"), std::string::npos) << raw;
}

TEST(ClusterRedirectServer, MovedSlotIsFollowedAndTheMapCorrected) {
  RedisCluster cluster;
  run_test(moved_slot_is_followed(cluster, "moved-key"));
}

// The process counters can be set up once only, so the count is taken in a child process.
[[noreturn]] void count_moved_of_one_redirect(RedisCluster& cluster) {
  // The counter keeps a pointer to this local, which stays valid because the function leaves
  // through _Exit and never returns.
  uint64_t moved = 0;
  (void)telemetry::telemetry_counters().fill(telemetry::CounterSlot::Moved, std::make_unique<CountingCounter>(&moved));
  (void)telemetry::telemetry_once().run([] { return telemetry::TelemetryResult{}; });
  run_test(moved_slot_is_followed(cluster, "moved-key-counted"));
  // 101 means an expectation failed in the child, 102 a count other than one; only 0 passes the
  // EXPECT_EXIT below.
  std::_Exit(::testing::Test::HasFailure() ? 101 : moved == 1 ? 0 : 102);
}

TEST(ClusterRedirectServerDeathTest, OneRedirectCountsOneMoved) {
  RedisCluster cluster;
  EXPECT_EXIT(count_moved_of_one_redirect(cluster), ::testing::ExitedWithCode(0), "");
}

TEST(ClusterRedirectServer, MovedWithoutEndpointNamesTheAnsweringHost) {
  RedisCluster cluster;
  // Each node has its own configuration, and the redirect comes from whichever one owned the slot,
  // so all are set before the client starts.
  for (auto* n : cluster.nodes())
    cluster.command(*n, {"CONFIG", "SET", "cluster-preferred-endpoint-type", "unknown-endpoint"});
  run_test(moved_slot_is_followed(cluster, "moved-key-unknown"));
}

asio::awaitable<void> caller(ClusterConnectionHandle handle, int id, int rounds, std::shared_ptr<int> failures,
                             std::shared_ptr<std::string> first_failure) {
  for (int j = 0; j < rounds; ++j) {
    // Only the text within the braces is hashed, so the keys of all callers fall in the migrating
    // slot while id and round keep them distinct.
    const std::string key = "{mig}" + std::to_string(id) + ":" + std::to_string(j);
    // Caller 3 in round 7 writes "v3007"; values stay unique while rounds is at most 1000.
    const std::string value = "v" + std::to_string(id * 1000 + j);
    auto set = co_await send(handle, args_of("SET", key, value));
    auto get = co_await send(handle, args_of("GET", key));
    auto* v = get ? get->get_if<BulkString>() : nullptr;
    if (!set || !v || v->bytes != value) {
      // Later failures only raise the count, so the message keeps the replies of the first one.
      if (++*failures == 1) *first_failure = key + ": " + text_of(set) + " / " + text_of(get);
    }
  }
}

TEST(ClusterRedirectServer, LiveMigrationServesEveryCallerRight) {
  RedisCluster cluster;
  const uint16_t slot = cluster.key_slot("{mig}");
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
    CO_ASSERT(client, fmt_error(client.error()));
    // Keys the old owner holds when the migration starts, moved while the callers run.
    for (int i = 0; i < 200; ++i) {
      auto r = co_await send(client->handle, args_of("SET", "{mig}old:" + std::to_string(i), "x"));
      CO_ASSERT(r, text_of(r));
    }
    Migration m(cluster, slot);
    std::atomic<bool> stop{false};
    // move_keys is a plain blocking call, so it gets a thread of its own beside the callers. Ten
    // keys a step make at least 20 steps for the 200 old keys, with 5ms between them, which
    // spreads the move over the callers' requests.
    std::thread mover([&] {
      while (!stop && m.move_keys(10) > 0) std::this_thread::sleep_for(5ms);
    });
    auto failures = std::make_shared<int>(0);
    auto first = std::make_shared<std::string>();
    std::vector<asio::awaitable<void>> callers;
    for (int c = 0; c < 50; ++c) callers.push_back(caller(client->handle, c, 20, failures, first));
    co_await aio::join_all(std::move(callers));
    // The thread uses m and stop by reference, so it must be joined before m is used here again
    // and before either goes out of scope.
    stop = true;
    mover.join();
    EXPECT_EQ(*failures, 0) << *first;
    // Samples 0, 37, 74, 111, 148 and 185 while the slot is still open, so a key may be at either
    // node.
    for (int i = 0; i < 200; i += 37) {
      auto r = co_await send(client->handle, args_of("GET", "{mig}old:" + std::to_string(i)));
      auto* v = r ? r->get_if<BulkString>() : nullptr;
      EXPECT_TRUE(v && v->bytes == "x") << text_of(r);
    }
    // A source node answers ASK for a key it lacks, so new keys arise at the target; at most the
    // 200 old ones remain here, and 1000 covers them.
    m.move_keys(1000);
    m.finish();
  }());
}

}  // namespace
