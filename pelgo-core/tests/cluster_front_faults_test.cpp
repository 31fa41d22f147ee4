// A cluster client behind the client front and the local socket, against a real cluster whose
// node stops serving: the in-flight limit under a flood, and a blocking pop that outlives the
// request timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "client_test_util.hpp"
#include "redis_cluster.hpp"
#include "socket_driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace socket_driver;
using test_support::RedisCluster;
using test_support::RedisServer;

// Stops one node of a real cluster or blocks on it, and checks that requests still get their one
// answer. The first test writes framed requests to the local socket through `Driver` and matches
// answers by callback index; the second calls the core client directly while a coroutine on the
// same io thread pushes later. To aim all traffic at one node, `tag_on` tries `{prefix0}`,
// `{prefix1}` and so on until the tag's slot belongs to that node, and a key that starts with the
// tag lands there too.
std::string tag_on(RedisCluster& cluster, const RedisServer& node, const std::string& prefix) {
  for (int i = 0;; ++i) {
    std::string tag = "{" + prefix + std::to_string(i) + "}";
    if (&cluster.primary_for_key(tag) == &node) return tag;
  }
}

// The next answer to a request; the pushes that tell of lost connections are passed over.
std::optional<Response> next_answer(Driver& d) {
  for (;;) {
    auto r = d.next();
    // An empty result is returned as it is, so a silent socket fails the caller's assertion and
    // does not keep this loop going.
    if (!r || !r->is_push()) return r;
  }
}

test_support::ClusterOptions primaries_only() {
  test_support::ClusterOptions o;
  // Without replicas no other node can take over the slots of the stopped one, so the key keeps
  // its owner throughout.
  o.replicas_per_primary = 0;
  return o;
}

TEST(ClusterFrontFaults, FloodOfAStoppedNodeIsRefusedBeyondTheInFlightLimitAndTheRestEnds) {
  RedisCluster cluster(primaries_only());
  const std::string dir = test_support::make_temp_dir("pelgo-cluster-front");
  {
    // The inner scope ends the driver and the listener before the directory that holds the socket
    // file is removed.
    TestListener listener(dir + "/front.sock");
    RedisServer& node = cluster.node(0);
    const std::string key = tag_on(cluster, node, "flood") + "k";
    cluster.command(node, {"SET", key, "v"});
    // Of 150 requests 40 fit under the limit, so 110 refusals are expected in each round.
    constexpr uint32_t LIMIT = 40;
    constexpr uint32_t FLOOD = 150;
    auto req = connection_to(cluster);
    req.set_inflight_requests_limit(LIMIT);
    // Shorter than the 2500 ms pause below, so accepted requests can time out while the node is
    // still paused.
    req.set_request_timeout(1500);
    Driver d(listener.path());
    d.send(req);
    auto created = d.next();
    ASSERT_TRUE(created && created->has_constant_response()) << (created ? created->DebugString() : "no response");

    struct Stop {
      const char* what;
      void (*stop)(RedisCluster&, RedisServer&);
      void (*resume)(RedisServer&);
    };
    // The two ways differ in how they end: the client pause runs out by itself, so its resume does
    // nothing, while the stopped process must be woken.
    const Stop stops[] = {
        {"CLIENT PAUSE",
         [](RedisCluster& c, RedisServer& n) {
           c.command(n, {"CLIENT", "PAUSE", "2500", "ALL"});
         },
         [](RedisServer&) {}},
        {"SIGSTOP", [](RedisCluster&, RedisServer& n) { n.pause(); }, [](RedisServer& n) { n.resume(); }},
    };
    // Runs on through both rounds, so no callback index is used twice and a late answer cannot
    // pass for a new one.
    uint32_t index = 1;
    for (const Stop& s : stops) {
      SCOPED_TRACE(s.what);
      s.stop(cluster, node);
      std::string flood;
      const uint32_t first = index;
      for (uint32_t i = 0; i < FLOOD; ++i) flood += frame(command(index++, pelgo::RequestType::Get, {key}));
      // The whole flood goes out in one write, without waiting for any answer in between.
      d.send_raw(flood);
      // The refusals come before any accepted request can end: those wait for the node.
      std::map<uint32_t, Response> seen;
      for (uint32_t i = 0; i < FLOOD - LIMIT; ++i) {
        auto r = next_answer(d);
        ASSERT_TRUE(r) << "only " << i << " refusals";
        EXPECT_EQ(value_text(*r), "error: Reached maximum inflight requests") << "request " << r->callback_index();
        // `emplace` reports false for an index already present, which catches a request answered
        // twice.
        EXPECT_TRUE(seen.emplace(r->callback_index(), *r).second);
      }
      s.resume(node);
      // Every accepted one completes or times out, each once.
      for (uint32_t i = 0; i < LIMIT; ++i) {
        auto r = next_answer(d);
        ASSERT_TRUE(r) << "only " << i << " of the accepted requests ended";
        const std::string text = value_text(*r);
        // Both ends are valid: which one comes depends on whether the node serves again before the
        // 1500 ms are over.
        EXPECT_TRUE(text == "v" || text.find("timed out") != std::string::npos) << text;
        EXPECT_TRUE(seen.emplace(r->callback_index(), *r).second) << "second answer for " << r->callback_index();
      }
      EXPECT_EQ(seen.size(), FLOOD);
      // The map is ordered by index, so its first key shows that no answer from an earlier round
      // slipped in.
      EXPECT_EQ(seen.begin()->first, first);
      // The slots are all free again: a full round is accepted once the node serves.
      ASSERT_TRUE(test_support::wait_for([&] { return cluster.command(node, {"GET", key}) == "$1\r\nv\r\n"; }, 10s));
      std::string round;
      // If even one slot had not been given back, one of these 40 would be refused instead of
      // returning `v`.
      for (uint32_t i = 0; i < LIMIT; ++i) round += frame(command(index++, pelgo::RequestType::Get, {key}));
      d.send_raw(round);
      for (uint32_t i = 0; i < LIMIT; ++i) {
        auto r = next_answer(d);
        ASSERT_TRUE(r);
        EXPECT_EQ(value_text(*r), "v");
      }
    }
  }
  test_support::remove_tree(dir);
}

// Runs detached, so the list name is taken by value and lives in the coroutine's frame. The
// cluster and the server must outlive it.
boost::asio::awaitable<void> push_later(RedisCluster* cluster, RedisServer* owner, std::string list) {
  // The push comes at 3000 ms, after the 1000 ms request timeout but before the 5 seconds of the
  // BLPOP have passed.
  co_await client_test::sleep_ms(3000);
  cluster->command(*owner, {"LPUSH", list, "late"});
}

TEST(ClusterFrontFaults, BlockingPopLongerThanTheRequestTimeoutDeliversTheLatePush) {
  RedisCluster cluster(primaries_only());
  // Declared after the cluster and so destroyed before it: the io thread is joined while the
  // pointers held by `push_later` are still valid.
  client_test::IoThread io;
  redis::ClientConfig config;
  config.cluster_mode_enabled = true;
  for (auto* n : cluster.nodes()) config.addresses.push_back({n->host(), static_cast<uint16_t>(n->port())});
  config.request_timeout = 1000;
  config.connection_timeout = 1000;
  const std::string list = "{late}list";
  RedisServer& owner = cluster.primary_for_key(list);
  client_test::with_new_client(io, config, [&](pelgo::client::CoreClient client) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Started before the pop, because this coroutine is suspended until the pop ends and could not
    // push itself.
    boost::asio::co_spawn(ex, push_later(&cluster, &owner, list), boost::asio::detached);
    auto popped = co_await pelgo::client::core_send_command(client, client_test::cmd("BLPOP", list, "5"));
    if (!popped) {
      ADD_FAILURE() << redis::fmt_error(popped.error());
      co_return;
    }
    // BLPOP answers with the list's name and the element, and both are compared in printed form.
    EXPECT_EQ(
        redis::fmt_value(*popped),
        redis::fmt_value(redis::RespValue::array({redis::RespValue::bulk(list), redis::RespValue::bulk("late")})));
  });
  EXPECT_EQ(cluster.command(owner, {"LLEN", list}), ":0\r\n") << "popped once, nothing left or lost";
  // Gives the io thread another 300 ms to run work left behind by the dropped client before the
  // thread is stopped.
  io.run(client_test::sleep_ms(300));
}

}  // namespace
