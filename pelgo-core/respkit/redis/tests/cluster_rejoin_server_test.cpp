// A primary killed and restarted on its port, without request traffic: the periodic check
// finds its replica promoted, then the old primary back as a replica, and replica reads reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "aio/task.hpp"
#include "cluster_async/request_execution.hpp"
#include "cluster_async/request_task.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_request_test_util.hpp"
#include "cluster_topology_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_topology_test::eventually;
using cluster_topology_test::stat_field;
using test_support::RedisCluster;
using test_support::RedisServer;

// Resolves the route through the connection container, as opposed to reading the slot map, so the
// answer is the address of a connection the client would use; nullopt when it has none.
std::optional<std::string> address_for(const ClusterCore& core, Route route) {
  auto found = core.container.connection_for_route(route);
  if (!found) return std::nullopt;
  return found->address;
}

// The node's own count of GETs, which shows where reads ran whatever the client believes.
uint64_t get_calls(RedisCluster& cluster, const RedisServer& node) {
  return stat_field(cluster.command(node, {"INFO", "commandstats"}), "cmdstat_get", "calls=");
}

// The check interval, the longest rate-limit wait and the failover (or the rejoin) itself.
constexpr auto MAP_LIMIT = 1s + 30s + 10s;

TEST(ClusterRejoinServer, KilledPrimaryRestartedOnItsPortServesReplicaReads) {
  test_support::ClusterOptions options;
  // Nodes silent for this long are held to have failed, so a short value lets the failover fit
  // within MAP_LIMIT.
  options.node_timeout = 1000ms;
  RedisCluster cluster(options);
  RedisServer& old_primary = *cluster.primaries().back();
  RedisServer& replica = *cluster.replicas_of(old_primary).front();
  const uint16_t slot = cluster.slot_ranges(old_primary).front().first;
  std::string key;
  // Tries r0, r1 and so on until one hashes to the chosen slot; key stays empty, and the loop
  // running, until then.
  for (int i = 0; key.empty(); ++i)
    if (key_hash_slot("r" + std::to_string(i)) == slot) key = "r" + std::to_string(i);
  // Two waits of up to 41s and one of 10s make 92s at worst, which the 150s limit of the run must
  // exceed.
  run_test(
      [&]() -> asio::awaitable<void> {
        ClientConfig config = cluster_topology_test::config_for(cluster, {0});
        config.read_from = ReadFrom{ReadFromKind::PreferReplica, ""};
        config.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Manual, 1s};
        auto inner = co_await cluster_topology_test::must_create(config);
        // Copied before inner is moved into the task; the test watches the map through this shared
        // core.
        std::shared_ptr<ClusterCore> core = inner.core;
        auto ex = co_await asio::this_coro::executor;
        ClusterConnectionHandle handle = start_cluster_request_task(ex, std::move(inner), topology_recoveries());
        const Route primary_route{slot, SlotRole::Master};
        const Route replica_route{slot, SlotRole::ReplicaOptional};
        // The two routes start at different nodes, so the exchange of roles below shows as a
        // change of both addresses.
        EXPECT_EQ(address_for(*core, primary_route), address_of(old_primary));
        EXPECT_EQ(address_for(*core, replica_route), address_of(replica));

        // From here to the SET no request is sent, so a change in the map cannot come from a
        // redirect or a failed command.
        old_primary.kill_hard();
        const bool promoted = co_await eventually(
            [&] { return address_for(*core, primary_route) == std::optional<std::string>(address_of(replica)); },
            MAP_LIMIT);
        EXPECT_TRUE(promoted) << address_for(*core, primary_route).value_or("none");

        old_primary.restart();
        const bool rejoined = co_await eventually(
            [&] { return address_for(*core, replica_route) == std::optional<std::string>(address_of(old_primary)); },
            MAP_LIMIT);
        // Ends the test here on failure, as the replication and read counts below mean nothing
        // without the replica.
        CO_ASSERT(rejoined, address_for(*core, replica_route).value_or("none"));

        // This is the only key the test writes, so a DBSIZE of 1 at old_primary below means this
        // write has arrived there.
        auto set = co_await send(handle, args_of("SET", key, "back"));
        EXPECT_TRUE(set) << text_of(set);
        // The write reaches the replica by replication; reads then come from it.
        const bool replicated =
            co_await eventually([&] { return cluster.command(old_primary, {"DBSIZE"}) == ":1\r\n"; }, 10s);
        EXPECT_TRUE(replicated);
        // The polling above uses DBSIZE, which does not count as a GET, and the baseline is read
        // only once the key is in place.
        const uint64_t reads_before = get_calls(cluster, old_primary);
        for (int i = 0; i < 5; ++i) {
          auto get = co_await send(handle, args_of("GET", key));
          const auto* value = get ? get->get_if<BulkString>() : nullptr;
          EXPECT_TRUE(value && value->bytes == "back") << text_of(get);
        }
        // Exact equality: a single read served by the new primary would leave the count short of
        // five.
        EXPECT_EQ(get_calls(cluster, old_primary), reads_before + 5);
      }(),
      150s);
}

}  // namespace
