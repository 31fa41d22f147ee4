// The cluster client through the client front against real clusters that fail: a primary that
// stops answering, a failover under a flood of requests, a demoted primary under replica reads,
// seeds that name a foreign cluster, and nodes restarted or stalled under many clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "../respkit/redis/tests/counting_counter.hpp"
#include "aio/child_tasks.hpp"
#include "aio/task.hpp"
#include "client/client.hpp"
#include "client_test_util.hpp"
#include "cluster_routing.hpp"
#include "command_request.hpp"
#include "redis_cluster.hpp"
#include "telemetry_counters.hpp"

namespace {

using namespace client_test;
using namespace pelgo::client;
using namespace std::chrono_literals;
using pelgo::ExplicitRoute;
using redis::RespResult;
using redis::RespValue;
using test_support::RedisCluster;
using test_support::RedisServer;
using Clock = std::chrono::steady_clock;

// Above the 1280 ms wait of a retry, so that a retried request can still succeed.
constexpr uint32_t REQUEST_TIMEOUT_MS = 2000;
// What a request may take past its timeout before it counts as hung (a loaded machine).
constexpr auto LATE = 2500ms;

redis::ClientConfig reliability_config(RedisCluster& cluster, const std::vector<size_t>& seeds) {
  redis::ClientConfig config;
  config.cluster_mode_enabled = true;
  for (size_t i : seeds)
    config.addresses.push_back({cluster.node(i).host(), static_cast<uint16_t>(cluster.node(i).port())});
  config.request_timeout = REQUEST_TIMEOUT_MS;
  config.connection_timeout = 1000;
  return config;
}

redis::ClientConfig reliability_config(RedisCluster& cluster) {
  return reliability_config(cluster, {0, 1, 2, 3, 4, 5});
}

// Checked every second: the client learns of a failover without help from requests.
redis::ClientConfig checked_config(RedisCluster& cluster) {
  redis::ClientConfig config = reliability_config(cluster);
  config.periodic_checks = redis::PeriodicChecks{redis::PeriodicChecks::Kind::Manual, 1s};
  return config;
}

std::string text(const RespResult<RespValue>& r) { return r ? redis::fmt_value(*r) : redis::fmt_error(r.error()); }

std::string bulk_text(const RespResult<RespValue>& r) {
  const auto* b = r ? r->get_if<redis::BulkString>() : nullptr;
  return b ? b->bytes : text(r);
}

Routing to_node(const RedisServer& n) {
  return ExplicitRoute(pelgo::RouteAddress{n.host(), static_cast<uint16_t>(n.port())});
}

asio::awaitable<CoreClient> must_connect(redis::ClientConfig config) {
  auto client = co_await new_core_client(std::move(config), std::nullopt);
  if (!client) throw std::runtime_error("client creation failed: " + fmt_connection_error(client.error()));
  co_return std::move(*client);
}

// One key for every slot, found by hashing.
const std::vector<std::string>& key_per_slot() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out(redis::SLOT_COUNT);
    size_t found = 0;
    for (uint64_t i = 0; found < out.size(); ++i) {
      std::string key = "k" + std::to_string(i);
      auto& entry = out[redis::key_hash_slot(key)];
      if (entry.empty()) {
        entry = std::move(key);
        ++found;
      }
    }
    return out;
  }();
  return keys;
}

// A key of a slot that the shard of `owner` serves, or with `same_shard` false, another shard.
std::string key_on(RedisCluster& cluster, const RedisServer& owner, bool same_shard) {
  const auto ranges = cluster.slot_ranges(owner);
  for (uint16_t slot = 0; slot < redis::SLOT_COUNT; slot += 97) {
    bool inside = false;
    for (const auto& r : ranges) inside = inside || (r.first <= slot && slot <= r.last);
    if (inside == same_shard) return key_per_slot()[slot];
  }
  throw std::runtime_error("no such slot");
}

struct Tally {
  size_t ok = 0;
  size_t failed = 0;
  Clock::duration slowest{};
  std::string first_failure;

  void add(bool good, Clock::duration took, const std::string& what) {
    slowest = std::max(slowest, took);
    if (good) {
      ++ok;
    } else if (failed++ == 0) {
      first_failure = what;
    }
  }
};

// SET of `key`, then with `read_back` a GET: the value written must come back.
asio::awaitable<void> write_and_read(CoreClient client, std::string key, std::string value, bool read_back,
                                     std::shared_ptr<Tally> tally) {
  const auto start = Clock::now();
  auto set = co_await core_send_command(client, cmd("SET", key, value));
  RespResult<RespValue> get = set;
  if (set && read_back) get = co_await core_send_command(client, cmd("GET", key));
  const bool good = set && (!read_back || bulk_text(get) == value);
  tally->add(good, Clock::now() - start, key + ": " + text(set) + " / " + text(get));
}

// Every 61st slot: a sample that meets every shard.
constexpr size_t SAMPLE_STRIDE = 61;

// Callers that take the next slot of `stride` until none is left; each writes and reads it.
asio::awaitable<void> slot_caller(CoreClient client, std::string value, size_t stride, std::shared_ptr<size_t> next,
                                  std::shared_ptr<Tally> tally) {
  for (;;) {
    const size_t slot = *next;
    if (slot >= redis::SLOT_COUNT) co_return;
    *next += stride;
    co_await write_and_read(client, key_per_slot()[slot], value, stride > 1, tally);
  }
}

// Every `stride`-th slot written (and in a sample, read back) by a few hundred callers at
// once: enough to keep every node busy, few enough that no request waits long behind the
// others.
asio::awaitable<Tally> slots_served(CoreClient client, std::string value, size_t stride) {
  constexpr size_t CALLERS = 256;
  auto tally = std::make_shared<Tally>();
  auto next = std::make_shared<size_t>(0);
  std::vector<asio::awaitable<void>> callers;
  for (size_t i = 0; i < CALLERS; ++i) callers.push_back(slot_caller(client, value, stride, next, tally));
  co_await redis::aio::join_all(std::move(callers));
  co_return *tally;
}

asio::awaitable<Tally> every_slot(CoreClient client, std::string value) {
  auto t = co_await slots_served(std::move(client), std::move(value), 1);
  co_return t;
}

// Rounds over a sample of the slots until one has no failure, then over every slot, until
// that has none either or `limit` passes; the last round.
asio::awaitable<Tally> until_every_slot_served(CoreClient client, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (int round = 0;; ++round) {
    const std::string value = "round" + std::to_string(round);
    Tally t = co_await slots_served(client, value, SAMPLE_STRIDE);
    if (t.failed == 0) t = co_await slots_served(client, value, 1);
    if (t.failed == 0 || Clock::now() > until) co_return t;
    co_await sleep_ms(200);
  }
}

// The same command many times at once, each timed.
asio::awaitable<void> timed_command(CoreClient client, std::shared_ptr<redis::Cmd> c, Routing routing,
                                    std::shared_ptr<Tally> tally) {
  const auto start = Clock::now();
  auto r = co_await core_send_command(client, c, routing);
  tally->add(static_cast<bool>(r), Clock::now() - start, text(r));
}

uint64_t stat_of(RedisCluster& cluster, const RedisServer& node, const std::string& section, const std::string& field) {
  const std::string info = cluster.command(node, {"INFO", section});
  const std::string value = info_field(info, field);
  return value.empty() ? 0 : std::stoull(value);
}

// The calls of one command ("cluster|slots") from INFO commandstats.
uint64_t command_calls(RedisCluster& cluster, const RedisServer& node, const std::string& command) {
  const std::string info = cluster.command(node, {"INFO", "commandstats"});
  const std::string prefix = "cmdstat_" + command + ":calls=";
  const size_t line = info.find(prefix);
  if (line == std::string::npos) return 0;
  return std::stoull(info.substr(line + prefix.size()));
}

// Polls `pred` on the io thread every 100 ms until it holds or `limit` passes.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    bool holds = false;
    try {
      holds = pred();
    } catch (const std::exception&) {
      // a node still restarting counts as not yet
    }
    if (holds) co_return true;
    if (Clock::now() > until) co_return false;
    co_await sleep_ms(100);
  }
}

TEST(ClusterReliability, StoppedPrimaryFailsOnlyItsSlotsUntilTheFailoverAndAfterResume) {
  test_support::ClusterOptions options;
  options.node_timeout = 1000ms;
  RedisCluster cluster(options);
  const uint64_t clients_before = logger_core::total_clients();
  const uint64_t connections_before = logger_core::total_connections();
  RedisServer& stopped = *cluster.primaries().front();
  const uint16_t slot = cluster.slot_ranges(stopped).front().first;
  const std::string stopped_key = key_on(cluster, stopped, true);
  const std::string other_key = key_on(cluster, stopped, false);
  IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    const redis::ClientConfig config = checked_config(cluster);
    std::optional<CoreClient> client = co_await must_connect(config);
    const uint64_t clients_without = logger_core::total_clients();
    const uint64_t connections_without = logger_core::total_connections();
    std::optional<CoreClient> closed_meanwhile = co_await must_connect(config);
    Tally before = co_await slots_served(*client, "before", SAMPLE_STRIDE);
    EXPECT_EQ(before.failed, 0u) << before.first_failure;

    stopped.pause();
    auto on_stopped = std::make_shared<Tally>();
    auto elsewhere = std::make_shared<Tally>();
    std::vector<asio::awaitable<void>> calls;
    for (int i = 0; i < 20; ++i) {
      calls.push_back(timed_command(*client, cmd("GET", stopped_key), std::nullopt, on_stopped));
      calls.push_back(timed_command(*client, cmd("SET", other_key, "x"), std::nullopt, elsewhere));
    }
    co_await redis::aio::join_all(std::move(calls));
    EXPECT_EQ(on_stopped->ok, 0u);
    EXPECT_LT(on_stopped->slowest, std::chrono::milliseconds(REQUEST_TIMEOUT_MS) + LATE);
    EXPECT_EQ(elsewhere->failed, 0u) << elsewhere->first_failure;

    // Closed while its node is mute, a client gives back what it counted at once (the other
    // one's map stays as it was: its refresh is still rate-limited).
    closed_meanwhile.reset();
    co_await sleep_ms(100);
    EXPECT_EQ(logger_core::total_clients(), clients_without);
    EXPECT_EQ(logger_core::total_connections(), connections_without);

    // The paused node is left out of the look-up: any primary found is the new one.
    const bool failed_over = co_await eventually(
        [&] {
          (void)cluster.primary_for_slot(slot);
          return true;
        },
        20s);
    EXPECT_TRUE(failed_over) << "a replica took over";
    // The interval, the longest rate-limit wait and the failover itself.
    Tally after_failover = co_await until_every_slot_served(*client, 45s);
    EXPECT_EQ(after_failover.failed, 0u) << after_failover.first_failure;

    stopped.resume();
    Tally after_resume = co_await until_every_slot_served(*client, 20s);
    EXPECT_EQ(after_resume.failed, 0u) << after_resume.first_failure;
    client.reset();
    co_await sleep_ms(300);
  }());
  // The dropped clients' tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(500));
  EXPECT_EQ(logger_core::total_clients(), clients_before);
  EXPECT_EQ(logger_core::total_connections(), connections_before);
}

// Workers that keep one request each in flight until told to stop.
struct Flood {
  bool stop = false;
  Tally tally;
};

asio::awaitable<void> flood_worker(CoreClient client, size_t id, std::shared_ptr<Flood> flood) {
  for (size_t i = 0; !flood->stop; ++i) {
    const std::string& key = key_per_slot()[(id * 7919 + i * 131) % redis::SLOT_COUNT];
    const auto start = Clock::now();
    auto r = co_await core_send_command(client, cmd("SET", key, "flood"));
    flood->tally.add(static_cast<bool>(r), Clock::now() - start, text(r));
    // A failure that comes at once must not spin.
    if (!r) co_await sleep_ms(50);
  }
}

uint64_t cluster_slots_calls(RedisCluster& cluster) {
  uint64_t sum = 0;
  for (auto* n : cluster.nodes()) sum += command_calls(cluster, *n, "cluster|slots");
  return sum;
}

TEST(ClusterReliability, FailoverUnderTenThousandRequestsInFlightRefreshesSlotsAFewTimesOnly) {
  RedisCluster cluster;
  constexpr size_t IN_FLIGHT = 10000;
  constexpr auto PERIODIC = 5s;
  constexpr auto WINDOW = 15s;
  // Long enough for the whole flood to pass through the client in a build with sanitizers:
  // requests that time out in the queue would be sent again and again.
  constexpr uint32_t FLOOD_TIMEOUT_MS = 10000;
  redis::ClientConfig config = reliability_config(cluster);
  config.request_timeout = FLOOD_TIMEOUT_MS;
  config.inflight_requests_limit = IN_FLIGHT;
  config.periodic_checks = redis::PeriodicChecks{redis::PeriodicChecks::Kind::Manual, PERIODIC};
  RedisServer& old_primary = *cluster.primaries().front();
  RedisServer& replica = *cluster.replicas_of(old_primary).front();
  const uint16_t slot = cluster.slot_ranges(old_primary).front().first;
  IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    CoreClient client = co_await must_connect(config);
    const uint64_t calls_before = cluster_slots_calls(cluster);
    auto flood = std::make_shared<Flood>();
    std::vector<asio::awaitable<void>> workers;
    for (size_t i = 0; i < IN_FLIGHT; ++i) workers.push_back(flood_worker(client, i, flood));
    auto ex = co_await asio::this_coro::executor;
    auto running = redis::aio::spawn(ex, redis::aio::join_all(std::move(workers)));
    const auto start = Clock::now();
    co_await sleep_ms(300);
    EXPECT_EQ(cluster.command(replica, {"CLUSTER", "FAILOVER"}), "+OK\r\n");
    const bool promoted = co_await eventually([&] { return &cluster.primary_for_slot(slot) == &replica; }, 10s);
    EXPECT_TRUE(promoted);
    co_await sleep_ms(
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(start + WINDOW - Clock::now()).count()));
    const uint64_t calls = cluster_slots_calls(cluster) - calls_before;
    flood->stop = true;
    co_await running.join();
    // Four attempts (the first and its three retries) asking every node, and the periodic
    // checks asking two nodes each.
    const uint64_t periodic_checks = WINDOW / PERIODIC + 1;
    EXPECT_LE(calls, 4 * 6 + 2 * periodic_checks);
    EXPECT_GT(calls, 0u) << "the failover was noticed";
    EXPECT_GT(flood->tally.ok, IN_FLIGHT);
    // Not one hung: none outlived the window by more than its timeout (a build with sanitizers
    // answers a flood this size late).
    EXPECT_LT(flood->tally.slowest, std::chrono::milliseconds(FLOOD_TIMEOUT_MS) + WINDOW);
    Tally after = co_await every_slot(client, "after");
    EXPECT_EQ(after.failed, 0u) << after.first_failure;
  }());
  // The dropped clients' tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(500));
}

// A request every millisecond, each timed; the count of those not answered yet.
struct SteadyLoad {
  bool stop = false;
  size_t outstanding = 0;
  Tally tally;
};

asio::awaitable<void> one_request(CoreClient client, std::string key, std::shared_ptr<SteadyLoad> load) {
  const auto start = Clock::now();
  auto r = co_await core_send_command(client, cmd("SET", key, "steady"));
  load->tally.add(static_cast<bool>(r), Clock::now() - start, text(r));
  --load->outstanding;
}

asio::awaitable<void> produce_steadily(CoreClient client, std::shared_ptr<SteadyLoad> load) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = Clock::now();
  for (size_t i = 0; !load->stop; ++i) {
    ++load->outstanding;
    asio::co_spawn(ex, one_request(client, key_per_slot()[(i * 131) % redis::SLOT_COUNT], load), asio::detached);
    next += 1ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The counters can be set up once per process only, so the MOVED count is kept in a child.
[[noreturn]] void failover_under_steady_load(RedisCluster& cluster) {
  uint64_t moved = 0;
  (void)telemetry::telemetry_counters().fill(telemetry::CounterSlot::Moved, std::make_unique<CountingCounter>(&moved));
  (void)telemetry::telemetry_once().run([] { return telemetry::TelemetryResult{}; });
  RedisServer& old_primary = *cluster.primaries().front();
  RedisServer& replica = *cluster.replicas_of(old_primary).front();
  const uint16_t slot = cluster.slot_ranges(old_primary).front().first;
  {
    IoThread io;
    io.run([&]() -> asio::awaitable<void> {
      const redis::ClientConfig config = checked_config(cluster);
      CoreClient client = co_await must_connect(config);
      auto load = std::make_shared<SteadyLoad>();
      auto ex = co_await asio::this_coro::executor;
      auto producing = redis::aio::spawn(ex, produce_steadily(client, load));
      co_await sleep_ms(1000);
      EXPECT_EQ(cluster.command(replica, {"CLUSTER", "FAILOVER"}), "+OK\r\n");
      const bool promoted = co_await eventually([&] { return &cluster.primary_for_slot(slot) == &replica; }, 10s);
      EXPECT_TRUE(promoted);
      // The periodic check's interval and the longest rate-limit wait: by then the map names
      // the new primary, and no request meets a MOVED any more.
      const auto until = Clock::now() + 1s + 30s + 5s;
      bool settled = false;
      while (!settled && Clock::now() < until) {
        const uint64_t seen = moved;
        co_await sleep_ms(3000);
        settled = moved == seen;
      }
      EXPECT_TRUE(settled) << moved << " MOVED and still rising";
      EXPECT_GT(moved, 0u) << "requests met the failover";
      load->stop = true;
      co_await producing.join();
      const bool drained = co_await eventually([&] { return load->outstanding == 0; },
                                               std::chrono::milliseconds(REQUEST_TIMEOUT_MS) + LATE);
      EXPECT_TRUE(drained) << load->outstanding << " requests never answered";
      EXPECT_LT(load->tally.slowest, std::chrono::milliseconds(REQUEST_TIMEOUT_MS) + LATE);
      EXPECT_GT(load->tally.ok, 1000u);
    }());
    // The dropped clients' tasks end on their own; let them before the thread stops.
    io.run(sleep_ms(500));
  }
  std::_Exit(::testing::Test::HasFailure() ? 101 : 0);
}

TEST(ClusterReliabilityDeathTest, FailoverUnderSteadyLoadAnswersEveryRequestAndMovedStopsRising) {
  RedisCluster cluster;
  EXPECT_EXIT(failover_under_steady_load(cluster), ::testing::ExitedWithCode(0), "");
}

TEST(ClusterReliability, ScriptWriteUnderReplicaReadsLandsOnThePromotedReplica) {
  RedisCluster cluster;
  redis::ClientConfig config = reliability_config(cluster);
  config.read_from = redis::ReadFrom{redis::ReadFromKind::PreferReplica, ""};
  // Nothing but the request corrects the map.
  config.periodic_checks = redis::PeriodicChecks{redis::PeriodicChecks::Kind::Disabled};
  RedisServer& old_primary = *cluster.primaries().front();
  RedisServer& replica = *cluster.replicas_of(old_primary).front();
  const std::string key = key_on(cluster, old_primary, true);
  IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    CoreClient client = co_await must_connect(config);
    auto set = co_await core_send_command(client, cmd("SET", key, "v1"));
    EXPECT_TRUE(set) << text(set);
    EXPECT_EQ(cluster.command(replica, {"CLUSTER", "FAILOVER"}), "+OK\r\n");
    const bool demoted = co_await eventually(
        [&] {
          auto of_new = cluster.replicas_of(replica);
          return std::find(of_new.begin(), of_new.end(), &old_primary) != of_new.end();
        },
        20s);
    EXPECT_TRUE(demoted);
    auto eval =
        co_await core_send_command(client, cmd("EVAL", "return redis.call('SET', KEYS[1], ARGV[1])", "1", key, "v2"));
    EXPECT_TRUE(eval) << text(eval);
    EXPECT_EQ(cluster.command(replica, {"GET", key}), "$2\r\nv2\r\n");
    // The stale map sent it to the demoted primary first.
    EXPECT_GE(command_calls(cluster, old_primary, "eval"), 1u);
  }());
  // The dropped clients' tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(500));
}

TEST(ClusterReliability, SeedOfAForeignClusterIsOutvotedAndNeverUsed) {
  RedisCluster cluster;
  test_support::ClusterOptions lone;
  lone.primaries = 1;
  lone.replicas_per_primary = 0;
  RedisCluster foreign(lone);
  redis::ClientConfig config = reliability_config(cluster, {0, 1});
  config.addresses.push_back({foreign.node(0).host(), static_cast<uint16_t>(foreign.node(0).port())});
  IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    CoreClient client = co_await must_connect(config);
    Tally t = co_await every_slot(client, "ours");
    EXPECT_EQ(t.failed, 0u) << t.first_failure;
    // Once outvoted, the foreign node keeps no connection of the client (the asking one is
    // counted).
    const bool let_go =
        co_await eventually([&] { return stat_of(foreign, foreign.node(0), "clients", "connected_clients") == 1; }, 5s);
    EXPECT_TRUE(let_go) << stat_of(foreign, foreign.node(0), "clients", "connected_clients");
  }());
  // The dropped clients' tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(500));
  uint64_t keys = 0;
  for (auto* p : cluster.primaries())
    keys += std::stoull(test_support::parse_reply(cluster.command(*p, {"DBSIZE"})).text);
  EXPECT_EQ(keys, redis::SLOT_COUNT);
  EXPECT_EQ(foreign.command(foreign.node(0), {"DBSIZE"}), ":0\r\n");
  EXPECT_EQ(command_calls(foreign, foreign.node(0), "set"), 0u);
  EXPECT_EQ(command_calls(foreign, foreign.node(0), "get"), 0u);
}

// The ids of the clients connected to `node`, the asking connection left out.
std::set<std::string> client_ids(RedisCluster& cluster, const RedisServer& node) {
  const std::string list = cluster.command(node, {"CLIENT", "LIST"});
  std::set<std::string> ids;
  for (size_t at = list.find("id="); at != std::string::npos; at = list.find("\nid=", at + 1)) {
    const size_t start = list[at] == 'i' ? at + 3 : at + 4;
    const size_t line_end = list.find('\n', start);
    if (list.substr(start, line_end - start).find("cmd=client|list") != std::string::npos) continue;
    ids.insert(list.substr(start, list.find(' ', start) - start));
  }
  return ids;
}

// A PING from every client to `node`, at once.
asio::awaitable<Tally> ping_from_each(const std::vector<CoreClient>& clients, const RedisServer& node) {
  auto tally = std::make_shared<Tally>();
  std::vector<asio::awaitable<void>> calls;
  for (const CoreClient& c : clients) calls.push_back(timed_command(c, cmd("PING"), to_node(node), tally));
  co_await redis::aio::join_all(std::move(calls));
  co_return *tally;
}

TEST(ClusterReliability, RestartedNodeIsReconnectedByEveryClientAndAStalledOneIsNot) {
  // The stall outlasts the request timeout and a health check's bound, but not the node
  // timeout: the cluster itself sees no failure.
  test_support::ClusterOptions options;
  options.node_timeout = 10000ms;
  RedisCluster cluster(options);
  constexpr size_t CLIENTS = 100;
  RedisServer& node = *cluster.replicas().front();
  IoThread io;
  io.run([&]() -> asio::awaitable<void> {
    std::vector<CoreClient> clients;
    for (size_t i = 0; i < CLIENTS; ++i) {
      redis::ClientConfig config = reliability_config(cluster);
      // The restart's 200 handshakes at once can pass 1 s on a loaded sanitizer host, and a
      // management connection missed then waits for the periodic check. Still shorter than
      // the stall below, so a health check during it would fail.
      config.connection_timeout = 4000;
      CoreClient c = co_await must_connect(std::move(config));
      clients.push_back(std::move(c));
    }
    Tally first = co_await ping_from_each(clients, node);
    EXPECT_EQ(first.failed, 0u) << first.first_failure;
    const uint64_t connected = stat_of(cluster, node, "clients", "connected_clients");
    EXPECT_GE(connected, 2 * CLIENTS);
    const uint64_t connections = logger_core::total_connections();

    node.restart();
    bool every_client_back = false;
    Tally pings;
    for (auto until = Clock::now() + 20s; !every_client_back && Clock::now() < until;) {
      pings = co_await ping_from_each(clients, node);
      every_client_back = pings.failed == 0;
      if (!every_client_back) co_await sleep_ms(200);
    }
    EXPECT_TRUE(every_client_back) << pings.failed << " clients fail: " << pings.first_failure;
    const bool counted =
        co_await eventually([&] { return stat_of(cluster, node, "clients", "connected_clients") == connected; }, 15s);
    EXPECT_TRUE(counted) << stat_of(cluster, node, "clients", "connected_clients") << " connections, " << connected
                         << " before the restart";
    EXPECT_EQ(logger_core::total_connections(), connections);

    // Stalled past the request timeout: requests time out, and the connections stay. A
    // primary, since replicas run the PINGs of replication.
    RedisServer& stalled = *cluster.primaries().front();
    const std::set<std::string> ids = client_ids(cluster, stalled);
    const uint64_t pings_before = command_calls(cluster, stalled, "ping");
    std::thread sleeper([&] {
      // The reply may not come within the read limit: then wait for the wake.
      try {
        cluster.command(stalled, {"DEBUG", "SLEEP", "6"});
      } catch (const std::exception&) {
        test_support::wait_for([&] { return cluster.command(stalled, {"ECHO", "awake"}) == "$5\r\nawake\r\n"; }, 10s);
      }
    });
    co_await sleep_ms(200);
    Tally during = co_await ping_from_each(clients, stalled);
    sleeper.join();
    EXPECT_EQ(during.ok, 0u);
    EXPECT_LT(during.slowest, std::chrono::milliseconds(REQUEST_TIMEOUT_MS) + LATE);
    Tally after = co_await ping_from_each(clients, stalled);
    EXPECT_EQ(after.failed, 0u) << after.first_failure;
    EXPECT_EQ(client_ids(cluster, stalled), ids);
    // The node ran what the clients sent once awake, and nothing else: no health check.
    EXPECT_EQ(command_calls(cluster, stalled, "ping") - pings_before, 2 * CLIENTS);
    EXPECT_EQ(logger_core::total_connections(), connections);
  }());
  // The dropped clients' tasks end on their own; let them before the thread stops.
  io.run(sleep_ms(500));
}

}  // namespace
