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

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The caller's side of a request with the client front's deadline: none when it passed.
asio::awaitable<std::optional<RespResult<RespValue>>> send_within(ClusterConnectionHandle handle,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit) {
  auto sending = send(std::move(handle), std::move(args));
  auto r = co_await aio::with_timeout(std::move(sending), limit);
  co_return r;
}

TEST(ClusterFaultsServer, KilledConnectionGivesAnErrorOrTheReplyAndTheNextRequestWorks) {
  RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), test_params(1000ms));
    CO_ASSERT(client, fmt_error(client.error()));
    auto& node = cluster.primary_for_key("{kill}list");
    auto waiting = send_within(client->handle, args_of("BLPOP", "{kill}list", "1"), 5000ms);
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<std::optional<RespResult<RespValue>>>>();
    auto task = aio::spawn(ex, [](auto op, auto out) -> asio::awaitable<void> {
      *out = co_await std::move(op);
    }(std::move(waiting), result));
    co_await pause_for(200ms);
    cluster.command(node, {"CLIENT", "KILL", "TYPE", "normal"});
    co_await task.join();
    CO_ASSERT(result->has_value(), "the request ended");
    EXPECT_TRUE(result->value().has_value()) << "an error or the reply, not a hang";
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
  for (int i = 0; &cluster.primary_for_key(elsewhere) == &frozen; ++i)
    elsewhere = "{elsewhere" + std::to_string(i) + "}";
  run_test([&]() -> asio::awaitable<void> {
    {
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
        for (int i = 0; i < 10; ++i)
          calls.push_back(send_within(client->handle, args_of("GET", "down:" + std::to_string(i)), 3000ms));
        auto results = co_await aio::join_all(std::move(calls));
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
        for (int i = 0; i < 30; ++i) {
          auto r = co_await send_within(client->handle, args_of("GET", "down:" + std::to_string(i)), 3000ms);
          EXPECT_TRUE(r && *r) << (r ? text_of(*r) : std::string("no answer in time"));
        }
      }(),
      std::chrono::seconds(120));
}

}  // namespace
