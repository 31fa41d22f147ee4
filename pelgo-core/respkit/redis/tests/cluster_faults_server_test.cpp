// Faults under the request path of a real cluster: connections killed mid-request, a frozen
// primary and what closing the client then releases, every node down and back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "aio/child_tasks.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_request_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using test_support::RedisCluster;

// Puts a live cluster through killed client connections, a paused primary, a full stop and
// restart, a manual failover and a hard kill, and checks what callers of the request path see.
// Each test starts its own RedisCluster and runs a client inside run_test. Requests go through
// send_within, whose outer optional is empty when the deadline passed and whose inner result holds
// the reply or the error. The failover tests share a Writer: a spawned write_until_stopped fills
// it, the test sets stop and joins, and then check_acknowledged reads the recorded keys back.
TEST(ClusterFaultsServer, KilledConnectionGivesAnErrorOrTheReplyAndTheNextRequestWorks) {
  RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
    CO_ASSERT(client, fmt_error(client.error()));
    auto& node = cluster.primary_for_key("{kill}list");
    // BLPOP on a list that nothing fills keeps the request open for up to 1 second, so the kill at
    // 200 ms lands while the reply is outstanding. The awaitable is lazy: nothing is sent until
    // the spawned task awaits it.
    auto waiting = send_within(client->handle, args_of("BLPOP", "{kill}list", "1"), 5000ms);
    auto ex = co_await asio::this_coro::executor;
    // Three layers to tell apart: whether the task wrote anything, whether an answer came in time,
    // and whether that answer is a reply or an error.
    auto result = std::make_shared<std::optional<std::optional<RespResult<RespValue>>>>();
    // The lambda captures nothing and takes its data as parameters, which the coroutine frame
    // keeps; captures would die with the temporary closure at the end of this statement.
    auto task = aio::spawn(ex, [](auto op, auto out) -> asio::awaitable<void> {
      *out = co_await std::move(op);
    }(std::move(waiting), result));
    co_await pause_for(200ms);
    cluster.command(node, {"CLIENT", "KILL", "TYPE", "normal"});
    co_await task.join();
    CO_ASSERT(result->has_value(), "the request ended");
    EXPECT_TRUE(result->value().has_value()) << "an error or the reply, not a hang";
    // The {kill} tag sends these to the slot of the blocked list, so they need the node that has
    // just dropped its connections.
    for (int i = 0; i < 5; ++i) {
      auto r = co_await send_within(client->handle, args_of("SET", "{kill}after", std::to_string(i)), 5000ms);
      CO_ASSERT(r, "no answer in time");
      EXPECT_TRUE(*r) << text_of(*r);
    }
  }());
}

TEST(ClusterFaultsServer, FrozenPrimaryTimesOutItsCallersAndClosingReleasesAtOnce) {
  RedisCluster cluster;
  const uint64_t clients_before = logger_core::total_clients();
  const uint64_t connections_before = logger_core::total_connections();
  auto& frozen = cluster.primary_for_key("{frozen}");
  std::string elsewhere = "{elsewhere}";
  // Tries "{elsewhere}", "{elsewhere0}", "{elsewhere1}" and so on until another primary serves the
  // tag. It needs at least two primaries to end.
  for (int i = 0; &cluster.primary_for_key(elsewhere) == &frozen; ++i)
    elsewhere = "{elsewhere" + std::to_string(i) + "}";
  run_test([&]() -> asio::awaitable<void> {
    {
      // The enclosing block bounds the client's lifetime: leaving it destroys the client while the
      // primary is still paused, so the counters below show what closing releases without that
      // node's help.
      auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
      CO_ASSERT(client, fmt_error(client.error()));
      frozen.pause();
      std::vector<asio::awaitable<std::optional<RespResult<RespValue>>>> calls;
      for (int i = 0; i < 5; ++i)
        calls.push_back(send_within(client->handle, args_of("GET", "{frozen}" + std::to_string(i)), 1500ms));
      auto results = co_await aio::join_all(std::move(calls));
      for (auto& r : results) EXPECT_FALSE(r.has_value()) << "the caller's deadline ends it";
      // Another shard still answers.
      auto other = co_await send_within(client->handle, args_of("SET", elsewhere, "1"), 1500ms);
      EXPECT_TRUE(other && *other);
    }
    co_await pause_for(100ms);
    EXPECT_EQ(logger_core::total_clients(), clients_before);
    EXPECT_EQ(logger_core::total_connections(), connections_before);
  }());
  // Resumed only after run_test has returned, so the counter checks run with the node still
  // frozen.
  frozen.resume();
}

TEST(ClusterFaultsServer, EveryNodeDownGivesErrorsAndTheClientRecoversOnceBack) {
  RedisCluster cluster;
  run_test(
      [&]() -> asio::awaitable<void> {
        auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
        CO_ASSERT(client, fmt_error(client.error()));
        auto ok = co_await send_within(client->handle, args_of("SET", "down", "1"), 3000ms);
        CO_ASSERT(ok && *ok, "works before");
        for (auto* n : cluster.nodes()) n->stop();
        std::vector<asio::awaitable<std::optional<RespResult<RespValue>>>> calls;
        // These keys have no hash tag, so the whole key is hashed and the calls are not tied to
        // one slot.
        for (int i = 0; i < 10; ++i)
          calls.push_back(send_within(client->handle, args_of("GET", "down:" + std::to_string(i)), 3000ms));
        auto results = co_await aio::join_all(std::move(calls));
        // Both an error and a missed deadline pass here; only a successful reply is wrong.
        for (auto& r : results) EXPECT_FALSE(r && *r) << "no node answers";
        for (auto* n : cluster.nodes()) n->restart();
        cluster.wait_ready();
        // Back within a few attempts; from then on, no error left over from the outage.
        bool back = false;
        for (int i = 0; i < 60 && !back; ++i) {
          auto r = co_await send_within(client->handle, args_of("SET", "down", "2"), 3000ms);
          back = r && *r;
          if (!back) co_await pause_for(500ms);
        }
        CO_ASSERT(back, "requests work again after the restart");
        // The "down:" keys were never written, so a nil reply is the expected success; what counts
        // is that each request ends in time without an error.
        for (int i = 0; i < 30; ++i) {
          auto r = co_await send_within(client->handle, args_of("GET", "down:" + std::to_string(i)), 3000ms);
          EXPECT_TRUE(r && *r) << (r ? text_of(*r) : std::string("no answer in time"));
        }
      }(),
      std::chrono::seconds(120));
}

// Writes to one shard until told to stop; the keys the cluster acknowledged (and, with
// `wait_replica`, a replica confirmed), by value.
struct Writer {
  std::vector<std::pair<std::string, std::string>> acknowledged;
  size_t written = 0;  // SETs answered OK
  int errors = 0;
  // Looked at once per round, so the writer first finishes the request it is on. Join its task
  // before reading the final list.
  bool stop = false;
};

// The {fo} tag puts the keys in one slot, which the caller must pass as `slot`, since WAIT is
// routed by it. A failed key is not tried again by this loop: the next round uses a new one, so a
// recorded key has one possible value.
asio::awaitable<void> write_until_stopped(ClusterConnectionHandle handle, std::shared_ptr<Writer> w, uint16_t slot,
                                          bool wait_replica) {
  for (int i = 0; !w->stop; ++i) {
    const std::string key = "{fo}" + std::to_string(i);
    const std::string value = "v" + std::to_string(i);
    auto set = co_await send_within(handle, args_of("SET", key, value), 5000ms);
    // After a timeout or an error the write may or may not have landed, so the key is left
    // unrecorded.
    if (!set || !*set) {
      ++w->errors;
      co_await pause_for(50ms);
      continue;
    }
    // Counted before WAIT, so progress shows even while no replica can confirm.
    ++w->written;
    if (wait_replica) {
      // WAIT covers writes made on its own connection, hence the route to the slot's master. It
      // replies with the number of replicas that confirmed within 200 ms; a 0 leaves the key out
      // of `acknowledged`.
      Cmd wait = command_of(args_of("WAIT", "1", "200"));
      CommandRouting same_node = SingleNodeRouting{SpecificNode{Route{slot, SlotRole::Master}}};
      auto waited = co_await route_command(handle, std::move(wait), std::move(same_node));
      const auto* n = waited ? waited->get_if<int64_t>() : nullptr;
      if (!n || *n < 1) continue;
    }
    w->acknowledged.emplace_back(key, value);
  }
}

// Run it only once the writer is joined: the loop suspends while iterating, and an append to the
// vector could invalidate its iterators.
asio::awaitable<void> check_acknowledged(ClusterConnectionHandle handle, std::shared_ptr<Writer> w) {
  int lost = 0;
  std::string first;
  for (const auto& [key, value] : w->acknowledged) {
    auto r = co_await send_within(handle, args_of("GET", key), 5000ms);
    const auto* v = r && *r ? (*r)->get_if<BulkString>() : nullptr;
    if (!v || v->bytes != value) {
      if (lost++ == 0) first = key + ": " + (r ? text_of(*r) : std::string("no answer"));
    }
  }
  EXPECT_EQ(lost, 0) << "first lost: " << first;
}

TEST(ClusterFaultsServer, ManualFailoverUnderWritesLosesNoAcknowledgedWrite) {
  RedisCluster cluster;
  run_test(
      [&]() -> asio::awaitable<void> {
        auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
        CO_ASSERT(client, fmt_error(client.error()));
        const uint16_t slot = cluster.key_slot("{fo}");
        auto& old_primary = cluster.primary_for_slot(slot);
        auto* replica = cluster.replicas_of(old_primary).at(0);
        auto w = std::make_shared<Writer>();
        auto ex = co_await asio::this_coro::executor;
        auto writing = aio::spawn(ex, write_until_stopped(client->handle, w, slot, false));
        co_await pause_for(300ms);
        // Sent to the replica that is to take over. Without FORCE the old primary holds its writes
        // until the replica has caught up, which is why a plain OK counts as acknowledged in this
        // test.
        cluster.command(*replica, {"CLUSTER", "FAILOVER"});
        for (int i = 0; i < 100 && &cluster.primary_for_slot(slot) != replica; ++i) co_await pause_for(100ms);
        EXPECT_EQ(&cluster.primary_for_slot(slot), replica) << "the replica took over";
        co_await pause_for(1500ms);
        const size_t before = w->acknowledged.size();
        co_await pause_for(500ms);
        w->stop = true;
        co_await writing.join();
        EXPECT_GT(w->acknowledged.size(), before) << "writes go on after the failover";
        co_await check_acknowledged(client->handle, w);
      }(),
      std::chrono::seconds(120));
}

TEST(ClusterFaultsServer, KilledPrimaryLosesNoReplicatedWriteAndRequestsResume) {
  test_support::ClusterOptions options;
  options.node_timeout = 1000ms;
  RedisCluster cluster(options);
  run_test(
      [&]() -> asio::awaitable<void> {
        auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
        CO_ASSERT(client, fmt_error(client.error()));
        const uint16_t slot = cluster.key_slot("{fo}");
        auto& old_primary = cluster.primary_for_slot(slot);
        auto w = std::make_shared<Writer>();
        auto ex = co_await asio::this_coro::executor;
        // Replication is asynchronous, so a hard kill can lose a write that was answered OK; only
        // keys confirmed through WAIT are held to survive.
        auto writing = aio::spawn(ex, write_until_stopped(client->handle, w, slot, true));
        co_await pause_for(500ms);
        old_primary.kill_hard();
        // A few node timeouts for the replica to take over (it has no replica of its own then,
        // so nothing new is confirmed), then writes succeed again.
        const size_t before = w->written;
        bool resumed = false;
        // Waits up to 15 seconds (150 rounds of 100 ms). More than five new OKs are required, so a
        // stray answer around the kill does not pass for recovery.
        for (int i = 0; i < 150 && !resumed; ++i) {
          co_await pause_for(100ms);
          resumed = w->written > before + 5;
        }
        EXPECT_TRUE(resumed) << "writes resumed";
        w->stop = true;
        co_await writing.join();
        co_await check_acknowledged(client->handle, w);
      }(),
      std::chrono::seconds(120));
}

}  // namespace
