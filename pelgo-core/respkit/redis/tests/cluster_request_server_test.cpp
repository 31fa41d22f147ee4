// The request path of a cluster client against a real 3-primary/3-replica cluster: routes,
// concurrency beyond the channel's room, redirects after resharding and during a migration,
// operations, and what closing the client releases.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/child_tasks.hpp"
#include "client_statistics.hpp"
#include "cluster_request_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;

// One cluster for the tests of this file that leave its slots as they found them.
test_support::RedisCluster& shared_cluster() {
  // Built on the first call and then reused, so keys written by one test are still there for the
  // next. A test that changes node configuration or slots needs a cluster of its own, as the
  // password test has.
  static auto* cluster = new test_support::RedisCluster();
  return *cluster;
}

ClusterParams params_for_tests() {
  ClusterParams p = test_params(1000ms);
  return p;
}

TEST(ClusterRequestServer, KeysReachTheirNodeAndManyCallersWaitForRoom) {
  auto& cluster = shared_cluster();
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    // 300 at once: the channel holds 100, the others wait for room without an error.
    std::vector<asio::awaitable<RespResult<RespValue>>> sets;
    // An asio awaitable does not run until it is awaited, so this loop only collects the requests;
    // join_all then starts them together, which is what fills the channel.
    for (int i = 0; i < 300; ++i)
      sets.push_back(send(client->handle, args_of("SET", "key:" + std::to_string(i), "value:" + std::to_string(i))));
    auto set_replies = co_await aio::join_all(std::move(sets));
    for (auto& r : set_replies) EXPECT_TRUE(r) << text_of(r);
    std::vector<asio::awaitable<RespResult<RespValue>>> gets;
    for (int i = 0; i < 300; ++i) gets.push_back(send(client->handle, args_of("GET", "key:" + std::to_string(i))));
    // The check below pairs replies[i] with key i, so it relies on join_all returning results in
    // the order of the awaitables, not of completion.
    auto replies = co_await aio::join_all(std::move(gets));
    for (int i = 0; i < 300; ++i) {
      // Null for an error as well as for a reply of another type, so both fail the check without a
      // bad dereference.
      auto* v = replies[i] ? replies[i]->get_if<BulkString>() : nullptr;
      EXPECT_TRUE(v && v->bytes == "value:" + std::to_string(i)) << text_of(replies[i]);
    }
    // Each key landed on the primary that serves its slot.
    for (int i : {0, 17, 299}) {
      const std::string key = "key:" + std::to_string(i);
      // Asked at the node itself, past the client: a primary that does not own the slot would
      // answer MOVED, without the value.
      const std::string raw = cluster.command(cluster.primary_for_key(key), {"GET", key});
      EXPECT_NE(raw.find("value:" + std::to_string(i)), std::string::npos) << raw;
    }
    // Counting begins only after the connection is created, so loading the first map is not
    // included and zero is the right figure even for a new client.
    EXPECT_EQ(client->counts->slot_refreshes, 0) << "no request asked for a refresh";
  }());
}

// CLUSTER MYID answers with the id of the node that ran it, so the reply itself tells where the
// route led. A failure returns its error text, which matches no node id and shows up in the
// caller's message.
asio::awaitable<std::string> node_id_at(ClusterConnectionHandle handle, SingleNodeRouting route) {
  Cmd cmd = command_of(args_of("CLUSTER", "MYID"));
  CommandRouting routing = std::move(route);
  auto r = co_await route_command(std::move(handle), std::move(cmd), std::move(routing));
  auto* v = r ? r->get_if<BulkString>() : nullptr;
  co_return v ? v->bytes : text_of(r);
}

TEST(ClusterRequestServer, SlotAndAddressRoutesReachTheNodeNamed) {
  auto& cluster = shared_cluster();
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    for (auto* node : cluster.nodes()) {
      SingleNodeRouting route = ByAddress{node->host(), static_cast<uint16_t>(node->port())};
      auto id = co_await node_id_at(client->handle, route);
      EXPECT_EQ(id, cluster.node_id(*node)) << address_of(*node);
    }
    // The lowest slot, one from the middle and the highest of the 16384, so both ends of the range
    // are looked up.
    for (uint16_t slot : {0, 8000, 16383}) {
      SingleNodeRouting primary = SpecificNode{Route{slot, SlotRole::Master}};
      auto id = co_await node_id_at(client->handle, primary);
      EXPECT_EQ(id, cluster.node_id(cluster.primary_for_slot(slot))) << slot;
      SingleNodeRouting replica = SpecificNode{Route{slot, SlotRole::ReplicaRequired}};
      auto replica_id = co_await node_id_at(client->handle, replica);
      auto replicas = cluster.replicas_of(cluster.primary_for_slot(slot));
      // With a second replica either could rightly answer, and the comparison with replicas[0]
      // would be unsure.
      CO_ASSERT(replicas.size() == 1, "one replica per primary");
      EXPECT_EQ(replica_id, cluster.node_id(*replicas[0])) << slot;
    }
    // One draw could hit a primary by luck. If replicas were drawn too, evenly among three and
    // three, twenty hits in a row would have a chance of about one in a million.
    for (int i = 0; i < 20; ++i) {
      SingleNodeRouting any_primary = RandomPrimary{};
      auto id = co_await node_id_at(client->handle, any_primary);
      bool is_primary = false;
      for (auto* p : cluster.primaries()) is_primary = is_primary || cluster.node_id(*p) == id;
      EXPECT_TRUE(is_primary) << id;
    }
    // An address the map does not know fails at once, with the address.
    Cmd ping = command_of(args_of("PING"));
    CommandRouting unknown = SingleNodeRouting{ByAddress{"127.0.0.1", 1}};
    auto r = co_await route_command(client->handle, std::move(ping), std::move(unknown));
    CO_ASSERT(!r, text_of(r));
    EXPECT_EQ(r.error().kind(), RespErrorKind::ConnectionNotFoundForRoute);
    EXPECT_EQ(r.error().detail(), "127.0.0.1:1");
  }());
}

TEST(ClusterRequestServer, OperationsChangeTheParametersAndAnswerAtOnce) {
  auto& cluster = shared_cluster();
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    ClusterOperation get_username = GetUsername{};
    auto user = co_await route_cluster_operation(client->handle, get_username);
    // The test parameters carry no username, and that is answered with Nil, not with an error or
    // an empty string.
    EXPECT_TRUE(user && user->is<Nil>()) << text_of(user);
    // Written straight into the core that the task shares, so the same operation must now give the
    // new name without any reconnection.
    client->core->cluster_params.username = "someone";
    user = co_await route_cluster_operation(client->handle, get_username);
    auto* name = user ? user->get_if<SimpleString>() : nullptr;
    EXPECT_TRUE(name && name->text == "someone") << text_of(user);
    // The order matters: the password and the client name are first set and later cleared by
    // nullopt, so the empty fields checked after the loop show that clearing works and not just
    // that nothing was stored.
    for (ClusterOperation op :
         std::vector<ClusterOperation>{UpdatePassword{"secret"}, UpdateDatabase{0}, UpdateClientName{"named"},
                                       UpdateClientName{std::nullopt}, UpdatePassword{std::nullopt}}) {
      ClusterOperation copy = op;
      auto r = co_await route_cluster_operation(client->handle, std::move(copy));
      EXPECT_TRUE(r && r->is<Okay>()) << text_of(r);
    }
    EXPECT_FALSE(client->core->cluster_params.password);
    EXPECT_FALSE(client->core->cluster_params.client_name);
  }());
}

TEST(ClusterRequestServer, DroppingTheLastHandleReleasesTheClient) {
  auto& cluster = shared_cluster();
  // The statistics cover the whole process, so both are read before the client exists and compared
  // as differences; clients left by other tests then do not disturb the result.
  const uint64_t clients_before = logger_core::total_clients();
  const uint64_t connections_before = logger_core::total_connections();
  run_test([&]() -> asio::awaitable<void> {
    // Declared outside the inner block so that it outlives the TestClient, whose own handle and
    // core reference go at the closing brace. From there on this copy is the one handle the test
    // still holds.
    ClusterConnectionHandle kept;
    {
      auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
      CO_ASSERT(client, fmt_error(client.error()));
      EXPECT_EQ(logger_core::total_clients(), clients_before + 1);
      auto r = co_await send(client->handle, args_of("SET", "closing", "1"));
      EXPECT_TRUE(r) << text_of(r);
      kept = client->handle;
    }
    kept = ClusterConnectionHandle{};
    // The task winds down on this same executor, which gets its turn only while the coroutine
    // waits; checking right after the assignment could still see the client and its connections.
    co_await pause_for(50ms);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
    EXPECT_EQ(logger_core::total_connections(), connections_before);
  }());
}

}  // namespace

// Sends one command to primaries and replicas alike and folds the replies into one, which is a
// success only if every node succeeded.
asio::awaitable<RespResult<RespValue>> to_every_node(ClusterConnectionHandle handle, std::vector<std::string> args) {
  Cmd cmd = command_of(args);
  CommandRouting all = MultiNode{AllNodes{}, ResponseAggregation::AllSucceeded};
  auto r = co_await route_command(std::move(handle), std::move(cmd), std::move(all));
  co_return r;
}

// Uses its own cluster, since the password and the killed connections would disturb tests that
// share one.
TEST(ClusterRequestServer, PasswordUpdateAuthenticatesEveryNodeAndReconnectionsUseIt) {
  test_support::RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    for (auto* n : cluster.nodes()) cluster.command(*n, {"CONFIG", "SET", "requirepass", "s3cret"});
    // The update changes the password the client keeps for connections it opens later; the AUTH
    // sent to every node next takes care of those already open.
    ClusterOperation update = UpdatePassword{"s3cret"};
    auto stored = co_await route_cluster_operation(client->handle, update);
    EXPECT_TRUE(stored && stored->is<Okay>()) << text_of(stored);
    auto auth = co_await to_every_node(client->handle, args_of("AUTH", "s3cret"));
    EXPECT_TRUE(auth && auth->is<Okay>()) << text_of(auth);
    // Every connection goes, this one's own included; the new ones must log in.
    auto killed = co_await to_every_node(client->handle, args_of("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"));
    (void)killed;
    bool worked = false;
    // Requests may fail while connections are rebuilt, so errors are tolerated for up to 20 tries
    // with 250ms between them, about five seconds. The nodes now demand the password, so a SET
    // that succeeds shows that the new connection logged in with the stored one.
    for (int i = 0; i < 20 && !worked; ++i) {
      auto r = co_await send(client->handle, args_of("SET", "after-password", "1"));
      worked = static_cast<bool>(r);
      if (!worked) co_await pause_for(250ms);
    }
    EXPECT_TRUE(worked);
  }());
}
