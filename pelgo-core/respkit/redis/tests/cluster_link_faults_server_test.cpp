// Faults of the links between a cluster client and its nodes, against real clusters: a
// connection cut at every byte of a pipelined reply, a node that stalls while the slots are
// refreshed, requests chained on each other's completions while the cluster changes and the
// client closes, sharded subscriptions through a failover and a slot move, and TLS host names.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aio/child_tasks.hpp"
#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_request_test_util.hpp"
#include "cluster_topology_test_util.hpp"
#include "redis_cluster.hpp"
#include "tcp_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using cluster_topology_test::eventually;
using cluster_topology_test::next_push;
using cluster_topology_test::next_smessage;
using cluster_topology_test::shard_subscribers;
using test_support::ClusterOptions;
using test_support::RedisCluster;
using test_support::RedisServer;

// Drives a cluster client over links that are cut, stall or change owner, and checks replies,
// connection counts and pushes. Among the helpers, tag_on finds a key for a chosen node, get_all
// sends a burst together, until_served polls until a value is back, and start_from_config builds a
// handle with topology recoveries for the push and TLS tests. Replies are mostly compared as text
// from this function, so a timeout or an error shows up as a mismatch with its reason. Each test
// owns its cluster and injects the fault before or during the requests.
std::string bulk_of(const std::optional<RespResult<RespValue>>& r) {
  if (!r) return "no answer in time";
  const auto* b = *r ? (*r)->get_if<BulkString>() : nullptr;
  return b ? b->bytes : text_of(*r);
}

// Every key asked at once, so that the requests share the node's connection back to back.
asio::awaitable<std::vector<std::optional<RespResult<RespValue>>>> get_all(ClusterConnectionHandle handle,
                                                                           std::vector<std::string> keys) {
  std::vector<asio::awaitable<std::optional<RespResult<RespValue>>>> calls;
  // Each call gets its own copy of the handle, and results come back in key order, so results[i]
  // belongs to keys[i]. The 10 second deadline is far above the 2 second response timeout of the
  // cut test, so a lost reply should surface as the client's error and not as an empty optional.
  for (const auto& key : keys) calls.push_back(send_within(handle, args_of("GET", key), 10000ms));
  auto results = co_await aio::join_all(std::move(calls));
  co_return results;
}

// Asks until the right value comes back (a connection that was cut is remade on demand).
asio::awaitable<void> until_served(ClusterConnectionHandle handle, std::string key, std::string value) {
  // Gives up quietly after 40 tries, so a caller that needs proof must check a later request
  // itself.
  for (int tries = 0; tries < 40; ++tries) {
    auto r = co_await send_within(handle, args_of("GET", key), 5000ms);
    if (bulk_of(r) == value) co_return;
    co_await pause_for(50ms);
  }
}

// A hash tag whose slot `node` serves.
std::string tag_on(RedisCluster& cluster, const RedisServer& node, const std::string& prefix) {
  // Tries "{cut0}", "{cut1}" and so on for the prefix "cut". Only the text in braces is hashed, so
  // any suffix added later stays on the same node. The loop ends only if `node` is a primary that
  // serves slots.
  for (int i = 0;; ++i) {
    std::string tag = "{" + prefix + std::to_string(i) + "}";
    if (&cluster.primary_for_key(tag) == &node) return tag;
  }
}

// Started from settings as the client front does, with the topology's own recoveries.
asio::awaitable<RespResult<ClusterConnectionHandle>> start_from_config(ClientConfig config,
                                                                       std::optional<aio::PushSender> push) {
  auto inner = co_await create_cluster_client(std::move(config), std::move(push));
  // A failed creation hands its error on before any request task is started.
  if (!inner) co_return fail(std::move(inner.error()));
  auto ex = co_await asio::this_coro::executor;
  co_return start_cluster_request_task(ex, std::move(*inner), topology_recoveries());
}

ClusterOptions primaries_only() {
  ClusterOptions o;
  // Without replicas nothing can take over a node's slots, so the node a test picked remains their
  // owner.
  o.replicas_per_primary = 0;
  return o;
}

TEST(ClusterLinkFaults, ConnectionCutAtAnyByteOfPipelinedRepliesNeverMixesThemUp) {
  RedisCluster cluster(primaries_only());
  RedisServer& node = cluster.node(0);
  test_support::TcpProxy proxy;
  proxy.set_target(node.port());
  // The node tells the cluster, and so the client, to reach it through the proxy.
  cluster.command(node, {"CONFIG", "SET", "cluster-announce-port", std::to_string(proxy.port())});
  // CLUSTER SLOTS gives the port as a RESP integer. The colon and the line end keep the search
  // from matching part of a longer number.
  const std::string announced = ":" + std::to_string(proxy.port()) + "\r\n";
  // The new port spreads between the nodes by gossip. All of them must report it, or the client
  // could learn the direct port from one that lags and go around the proxy.
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        for (auto* n : cluster.nodes())
          if (cluster.command(*n, {"CLUSTER", "SLOTS"}).find(announced) == std::string::npos) return false;
        return true;
      },
      20s));
  const std::string tag = tag_on(cluster, node, "cut");
  constexpr int KEYS = 12;
  std::vector<std::string> keys, values;
  size_t reply_bytes = 0;
  for (int i = 0; i < KEYS; ++i) {
    keys.push_back(tag + std::to_string(i));
    // Each value has its own text and length, so a reply handed to the wrong caller cannot look
    // right: index 0 gives "value-0-" (8 bytes), index 3 adds 15 x's (23 bytes).
    values.push_back("value-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i) * 5, 'x'));
    cluster.command(node, {"SET", keys.back(), values.back()});
    // A bulk reply is $, the length, CRLF, the data, CRLF: 5 fixed bytes besides the digits and
    // the data. "value-0-" takes 8 + 1 + 5 = 14. The 12 replies add up to 511 bytes, so the cuts
    // run 1, 4, 7 and on to 517.
    reply_bytes += values.back().size() + std::to_string(values.back().size()).size() + 5;
  }
  run_test(
      [&]() -> asio::awaitable<void> {
        auto params = test_params(1000ms);
        params.response_timeout = 2000ms;
        auto client = co_await start_test_client(node_infos(cluster), params);
        CO_ASSERT(client, fmt_error(client.error()));
        int answered = 0, failed = 0;
        // Every cut point within the replies of one round, a few more past their end.
        for (size_t cut = 1; cut <= reply_bytes + 8; cut += 3) {
          // The connection the cut arms is up first.
          co_await until_served(client->handle, keys[0], values[0]);
          proxy.cut_open_after(cut);
          auto results = co_await get_all(client->handle, keys);
          for (int i = 0; i < KEYS; ++i) {
            auto& r = results[static_cast<size_t>(i)];
            // An error is an acceptable end for a cut request, but an empty optional means the
            // caller was left waiting past its deadline.
            CO_ASSERT(r, "the caller of " << keys[i] << " got no answer (cut after " << cut << " bytes)");
            if (!*r) {
              ++failed;
              continue;
            }
            ++answered;
            // If replies slipped by one after a cut, a caller would get its neighbour's value
            // here.
            EXPECT_EQ(bulk_of(r), values[static_cast<size_t>(i)]) << "cut after " << cut << " bytes";
          }
        }
        // These three keep the loop from passing without testing anything: there must have been
        // cuts, replies that got through and requests that failed.
        EXPECT_GT(proxy.cuts(), 0u);
        EXPECT_GT(answered, 0);
        EXPECT_GT(failed, 0);
        // Every round, whole or cut, leaves the client serving.
        proxy.cut_open_after(std::nullopt);
        // until_served reports nothing when it gives up, so the full burst after it is the actual
        // check.
        co_await until_served(client->handle, keys[0], values[0]);
        auto last = co_await get_all(client->handle, keys);
        for (int i = 0; i < KEYS; ++i) EXPECT_EQ(bulk_of(last[static_cast<size_t>(i)]), values[static_cast<size_t>(i)]);
      }(),
      240s);
}

TEST(ClusterLinkFaults, NodeStalledDuringASlotRefreshKeepsItsRepliesAndIsReconnectedAtMostOnce) {
  RedisCluster cluster(primaries_only());
  RedisServer& node = cluster.node(0);
  const std::string tag = tag_on(cluster, node, "stall");
  run_test([&]() -> asio::awaitable<void> {
    auto params = test_params(500ms);
    // Longer than the 1 second stall, so the waiting requests do not reach their response timeout
    // just because the node sleeps.
    params.response_timeout = 5000ms;
    auto client = co_await start_test_client(node_infos(cluster), params);
    CO_ASSERT(client, fmt_error(client.error()));
    auto set = co_await send_within(client->handle, args_of("SET", tag + "k", "before"), 3000ms);
    CO_ASSERT(set && *set, bulk_of(set));
    const uint64_t accepted_before =
        cluster_topology_test::info_field(cluster, node, "total_connections_received");  // +1 for this query
    // DEBUG SLEEP answers only when the node wakes, so it is sent from a thread of its own; here
    // it would block the coroutine's event loop. Do not add an early return before the join below:
    // destroying a joinable std::thread terminates the process.
    std::thread sleeper([&] { cluster.command(node, {"DEBUG", "SLEEP", "1"}); });        // +1
    co_await pause_for(100ms);
    std::vector<asio::awaitable<std::optional<RespResult<RespValue>>>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(send_within(client->handle, args_of("GET", tag + "k"), 8000ms));
    auto ex = co_await asio::this_coro::executor;
    auto in_flight = std::make_shared<std::vector<std::optional<RespResult<RespValue>>>>();
    // Spawned so that the eight GETs are already waiting on the sleeping node when the refresh
    // starts, about 150 ms into the 1 second sleep.
    auto waiting = aio::spawn(ex, [](auto ops, auto out) -> asio::awaitable<void> {
      *out = co_await aio::join_all(std::move(ops));
    }(std::move(calls), in_flight));
    co_await pause_for(50ms);
    // The policy lifts the rate limit, so the refresh is not skipped and falls inside the stall.
    auto refreshed = co_await slot_refresh_with_backoff(client->core, SlotRefreshPolicy::NotRateLimited);
    EXPECT_TRUE(refreshed) << fmt_error(refreshed.error());
    co_await waiting.join();
    // This join blocks the thread, so it comes after the GETs have ended; by then the node has
    // normally woken and the sleeper is about done.
    sleeper.join();
    // The vector stays empty if the task did not finish, and the loop below would then pass
    // without checking anything.
    CO_ASSERT(in_flight->size() == 8, "every caller ended");
    for (auto& r : *in_flight) EXPECT_EQ(bulk_of(r), "before");
    // Later requests are served, over whichever connection the refresh left.
    auto after = co_await send_within(client->handle, args_of("GET", tag + "k"), 3000ms);
    EXPECT_EQ(bulk_of(after), "before");
    co_await pause_for(300ms);
    // Read after a pause so that a late reconnect is counted too. With 10 before and 14 now, 14 -
    // 10 - 2 = 2 passes; 15 would leave 3 and fail.
    const uint64_t accepted_after = cluster_topology_test::info_field(cluster, node, "total_connections_received");
    // Without the two connections of the test itself: a user and a management connection at most.
    EXPECT_LE(accepted_after - accepted_before - 2, 2u);
  }());
}

// Requests that start more requests from their completions, while a primary is killed, another
// shard fails over and the client is closed under them: every task ends, nothing stays counted.
TEST(ClusterLinkFaults, RequestsChainedOnCompletionsSurviveKillFailoverAndClose) {
  ClusterOptions options;
  options.node_timeout = 1000ms;
  RedisCluster cluster(options);
  const uint64_t clients_before = logger_core::total_clients();
  const uint64_t connections_before = logger_core::total_connections();
  struct Chain {
    // Empty means closed: links test it before sending and before starting others.
    std::optional<ClusterConnectionHandle> handle;
    std::vector<aio::TaskHandle> tasks;
    // Limits the follow-up links to 4000 in all; the first 40 are not charged to it.
    int budget = 4000;
    int issued = 0;
    int completed = 0;
    int running = 0;
  };
  run_test(
      [&]() -> asio::awaitable<void> {
        auto params = test_params(500ms);
        params.response_timeout = 1500ms;
        auto client = co_await start_test_client(node_infos(cluster), params);
        CO_ASSERT(client, fmt_error(client.error()));
        auto chain = std::make_shared<Chain>();
        chain->handle = client->handle;
        // The test gives up its own handle and core, so `chain` holds the lasting handle and
        // resetting it later really closes the client.
        client->handle = ClusterConnectionHandle{};
        client->core.reset();
        auto ex = co_await asio::this_coro::executor;
        // One request; its completion starts up to two more while the budget lasts.
        struct Link {
          // Static, with the chain passed by value, so each coroutine frame shares ownership and
          // nothing hangs on a capture. It spawns itself for the next links.
          static asio::awaitable<void> run(std::shared_ptr<Chain> c) {
            const int n = c->issued++;
            ++c->running;
            if (c->handle) {
              // The request owns this copy, so a waiting link keeps a handle alive even after
              // chain->handle is reset. That is why closing also aborts the tasks.
              ClusterConnectionHandle h = *c->handle;
              // Keys repeat over 97 names, and even numbers write while odd ones read: 100 becomes
              // SET chain:3, 195 becomes GET chain:1.
              const std::string key = "chain:" + std::to_string(n % 97);
              auto args = n % 2 ? args_of("GET", key) : args_of("SET", key, std::to_string(n));
              auto r = co_await send(std::move(h), std::move(args));
              (void)r;
              ++c->completed;
            }
            --c->running;
            auto ex = co_await asio::this_coro::executor;
            // The handle is tested again because it may have been reset while the request was
            // awaited. The running limit of 150 holds back the doubling.
            for (int k = 0; k < 2 && c->handle && c->budget > 0 && c->running < 150; ++k) {
              --c->budget;
              c->tasks.push_back(aio::spawn(ex, run(c)));
            }
          }
        };
        for (int i = 0; i < 40; ++i) chain->tasks.push_back(aio::spawn(ex, Link::run(chain)));
        co_await pause_for(300ms);
        auto& killed = cluster.primary_for_key("{chain-kill}");
        killed.kill_hard();
        co_await pause_for(700ms);
        for (auto* p : cluster.primaries()) {
          // Skips the killed primary, which may still be listed, and any without a replica to
          // promote. The break below stops after one failover.
          if (p == &killed || cluster.replicas_of(*p).empty()) continue;
          cluster.command(*cluster.replicas_of(*p).front(), {"CLUSTER", "FAILOVER"});
          break;
        }
        co_await pause_for(1500ms);
        // Taken before the aborts; a value above 40 shows that follow-up links completed too, not
        // just the first wave.
        const int completed = chain->completed;
        // Closing: the last handle goes and every caller still waiting leaves.
        chain->handle.reset();
        for (auto& t : chain->tasks) t.abort();
        // The loop suspends while iterating, so `tasks` must not grow meanwhile. It cannot,
        // because the handle was reset first and no link gets past its check to push_back.
        for (auto& t : chain->tasks) co_await t.join();
        chain->tasks.clear();
        EXPECT_GT(completed, 40);
        // Connections close asynchronously after the last handle is gone, so the counters are
        // polled instead of read once.
        const bool released = co_await eventually(
            [&] {
              return logger_core::total_clients() == clients_before &&
                     logger_core::total_connections() == connections_before;
            },
            5000ms);
        EXPECT_TRUE(released) << logger_core::total_clients() << " clients, " << logger_core::total_connections()
                              << " connections left";
      }(),
      90s);
}

TEST(ClusterLinkFaults, ShardedSubscriptionsFollowAFailoverAndASlotMove) {
  RedisCluster cluster;
  // One channel in every shard.
  std::vector<std::string> channels;
  // Sharded channels are hashed to slots as keys are, so tag_on works for them too.
  for (auto* p : cluster.primaries()) channels.push_back(tag_on(cluster, *p, "ch"));
  run_test(
      [&]() -> asio::awaitable<void> {
        auto [tx, rx] = aio::PushChannel::create(aio::UNBOUNDED);
        ClientConfig config = cluster_topology_test::config_for(cluster, {0, 1});
        config.request_timeout = 3000;
        config.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Manual, 1s};
        config.pubsub_subscriptions = SubscriptionMap{
            {SubscriptionKind::Sharded, std::unordered_set<std::string>(channels.begin(), channels.end())}};
        auto handle = co_await start_from_config(config, tx);
        CO_ASSERT(handle, fmt_error(handle.error()));
        for (const auto& ch : channels) {
          // Exactly one subscriber is wanted: 0 would be a missing subscription, 2 a duplicate.
          const bool subscribed = co_await eventually(
              [&] { return shard_subscribers(cluster, cluster.primary_for_key(ch), ch) == "1"; }, 5s);
          EXPECT_TRUE(subscribed) << ch;
        }
        // The check interval, the longest rate-limit wait and the cluster's own change.
        constexpr auto CONVERGED = 1s + 30s + 10s;

        // A failover: the new primary gets the channel, and what is published there arrives.
        const std::string failed_over = channels[0];
        RedisServer& old_primary = cluster.primary_for_key(failed_over);
        RedisServer* replica = cluster.replicas_of(old_primary).front();
        cluster.command(*replica, {"CLUSTER", "FAILOVER"});
        cluster.wait_ready();
        CO_ASSERT(&cluster.primary_for_key(failed_over) == replica, "the replica took over");
        const bool followed =
            co_await eventually([&] { return shard_subscribers(cluster, *replica, failed_over) == "1"; }, CONVERGED);
        EXPECT_TRUE(followed) << "the subscription moved to the new primary";
        // Published only after the subscriber count is confirmed, because pub/sub stores nothing
        // and an earlier message would be lost.
        cluster.command(*replica, {"SPUBLISH", failed_over, "after-failover"});
        auto message = co_await next_smessage(rx, failed_over, 5000ms);
        EXPECT_EQ(message, std::optional<std::string>("after-failover"));

        // A slot move: the old owner says SUNSUBSCRIBE, its other requests go on, and the new
        // owner gets the channel.
        const std::string moved = channels[1];
        const uint16_t slot = cluster.key_slot(moved);
        RedisServer& from = cluster.primary_for_slot(slot);
        RedisServer* to = nullptr;
        for (auto* p : cluster.primaries())
          if (p != &from) to = p;
        CO_ASSERT(to, "no second primary");
        const std::string stays = tag_on(cluster, from, "stays");
        auto set = co_await send_within(*handle, args_of("SET", stays, "v"), 3000ms);
        CO_ASSERT(set && *set, bulk_of(set));
        std::vector<asio::awaitable<std::optional<RespResult<RespValue>>>> calls;
        // Ordinary traffic for the old owner, started before the slot moves, so that its replies
        // share the link with the unsubscribe push.
        for (int i = 0; i < 20; ++i) calls.push_back(send_within(*handle, args_of("GET", stays), 5000ms));
        auto ex = co_await asio::this_coro::executor;
        auto around = std::make_shared<std::vector<std::optional<RespResult<RespValue>>>>();
        auto waiting = aio::spawn(ex, [](auto ops, auto out) -> asio::awaitable<void> {
          *out = co_await aio::join_all(std::move(ops));
        }(std::move(calls), around));
        const std::string to_id = cluster.node_id(*to);
        // The new owner is told first, so it already accepts the slot when the others begin to
        // point to it. The slot is used here for a channel and not for stored keys, so no
        // migration step comes before.
        cluster.command(*to, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id});
        for (auto* p : cluster.primaries())
          if (p != to) cluster.command(*p, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id});
        auto unsubscribed = co_await next_push(rx, PushKindTag::SUnsubscribe, moved, 5000ms);
        EXPECT_TRUE(unsubscribed) << "the old owner's SUNSUBSCRIBE reached the client";
        co_await waiting.join();
        for (auto& r : *around) EXPECT_EQ(bulk_of(r), "v");
        auto after = co_await send_within(*handle, args_of("GET", stays), 3000ms);
        EXPECT_EQ(bulk_of(after), "v");
        cluster.wait_ready();
        const bool restored =
            co_await eventually([&] { return shard_subscribers(cluster, *to, moved) == "1"; }, CONVERGED);
        EXPECT_TRUE(restored) << "the subscription is restored on the new owner";
        cluster.command(*to, {"SPUBLISH", moved, "after-move"});
        auto moved_message = co_await next_smessage(rx, moved, 5000ms);
        EXPECT_EQ(moved_message, std::optional<std::string>("after-move"));
      }(),
      150s);
}

// Nodes of a TLS cluster that present a certificate naming only "localhost", trusted through
// the default certificate file.
class TrustedByDefault {
 public:
  // OpenSSL looks at SSL_CERT_FILE when the default verify paths are loaded, so this object must
  // exist before the client is created. The old value is copied because setenv may invalidate the
  // pointer from getenv.
  explicit TrustedByDefault(const std::string& ca_file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  ~TrustedByDefault() {
    // A variable that was not set before is removed again, since an empty value is not the same as
    // none.
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

// With the flag the slot map names nodes "localhost", which the certificate covers; without it
// nodes are known by address, which it does not.
ClusterOptions name_only_tls(bool announce_host_name) {
  ClusterOptions o = primaries_only();
  o.tls = true;
  o.tls_dns_only_cert = true;
  if (announce_host_name)
    o.extra_args = {"--cluster-announce-hostname", "localhost", "--cluster-preferred-endpoint-type", "hostname"};
  return o;
}

ClientConfig secure_config_by_name(RedisCluster& cluster) {
  ClientConfig config;
  config.cluster_mode_enabled = true;
  config.tls_mode = TlsMode::SecureTls;
  // The seed is given by name, so its own handshake matches the certificate in both TLS tests.
  config.addresses.push_back(NodeAddress{"localhost", static_cast<uint16_t>(cluster.node(0).port())});
  config.connection_timeout = 1000;
  config.request_timeout = 3000;
  return config;
}

TEST(ClusterLinkFaults, SecureTlsReachesNodesThatAnnounceTheirHostName) {
  RedisCluster cluster(name_only_tls(true));
  TrustedByDefault trust(cluster.tls_certs().ca_cert());
  run_test([&]() -> asio::awaitable<void> {
    auto handle = co_await start_from_config(secure_config_by_name(cluster), std::nullopt);
    CO_ASSERT(handle, fmt_error(handle.error()));
    // One key per primary, so the connection to every primary is verified and not just the seed's.
    for (auto* p : cluster.primaries()) {
      const std::string key = tag_on(cluster, *p, "tls");
      auto set = co_await send_within(*handle, args_of("SET", key, "secure"), 5000ms);
      EXPECT_TRUE(set && *set) << bulk_of(set);
      auto get = co_await send_within(*handle, args_of("GET", key), 5000ms);
      EXPECT_EQ(bulk_of(get), "secure");
    }
  }());
}

TEST(ClusterLinkFaults, SecureTlsRefusesNodesAnnouncedByAnAddressTheCertificateDoesNotName) {
  RedisCluster cluster(name_only_tls(false));
  TrustedByDefault trust(cluster.tls_certs().ca_cert());
  run_test([&]() -> asio::awaitable<void> {
    auto handle = co_await start_from_config(secure_config_by_name(cluster), std::nullopt);
    std::string error;
    // Both outcomes are allowed: the start may fail as a whole, or succeed through the seed and
    // refuse the other nodes later.
    if (!handle) {
      error = fmt_error(handle.error());
    } else {
      // The seed's own connection was checked against the name it was given; every node only
      // known by its address is refused.
      for (auto* p : cluster.primaries()) {
        if (p == &cluster.node(0)) continue;
        auto r = co_await send_within(*handle, args_of("SET", tag_on(cluster, *p, "tls"), "x"), 5000ms);
        EXPECT_FALSE(r && *r) << "a node whose certificate does not name its address was used";
        if (r && !*r) error = fmt_error(r->error());
      }
    }
    // The message has to name the certificate, so a plain timeout or a refused connection does not
    // pass. If no error was captured the string is empty and this fails.
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  }());
}

}  // namespace
