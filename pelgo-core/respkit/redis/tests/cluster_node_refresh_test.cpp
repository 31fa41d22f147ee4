// The cluster's settings from the client settings, and the background work on its node map
// (refresh tasks, the connection checker, subscription moves) over fake node entries whose
// addresses refuse connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aio/task.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_creation.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/node_refresh.hpp"
#include "cluster_async/slot_refresh.hpp"
#include "cluster_async/subscription_moves.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_topology_test_util.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::LogCapture;
using cluster_async_test::run_test;
using cluster_async_test::tagged;
using cluster_topology_test::eventually;

// ---- settings ----

TEST(ClusterSetupFromConfig, DefaultsAndChoices) {
  ClientConfig base;
  // Port 0 means that no port was given and becomes 6379, as the address checks below show; 7001
  // is kept.
  base.addresses = {NodeAddress{"a.example", 0}, NodeAddress{"b.example", 7001}};
  {
    auto setup = cluster_setup_from_config(base);
    ASSERT_TRUE(setup) << fmt_error(setup.error());
    const ClusterParams& p = setup->params;
    EXPECT_EQ(p.connection_timeout, 250ms);
    // The largest duration serves as "no response timeout", so this setting needs no optional.
    EXPECT_EQ(p.response_timeout, std::chrono::nanoseconds::max());
    EXPECT_EQ(p.periodic_check_interval, std::optional<std::chrono::nanoseconds>(60s));
    EXPECT_EQ(p.connection_check_interval, std::optional<std::chrono::nanoseconds>(3s));
    EXPECT_EQ(p.read_from.kind, ReadFromKind::Primary);
    EXPECT_EQ(p.protocol, RespProtocol::RESP3);
    EXPECT_FALSE(p.tls);
    ASSERT_TRUE(p.reconnect_retry_strategy);
    // Strategies are compared through their text, which also makes a mismatch readable in the test
    // output.
    EXPECT_EQ(fmt_retry_strategy(*p.reconnect_retry_strategy), fmt_retry_strategy(RetryStrategy{100, 2, 5, 20}));
    // A wait of 15 s plus up to 15000 ms of jitter puts the longest pause between two rate-limited
    // refreshes at 30 s.
    EXPECT_EQ(p.slot_refresh_rate_limit.max_jitter_ms, 15000u);
    EXPECT_EQ(p.slot_refresh_rate_limit.wait_duration, 15s);
    EXPECT_EQ(p.retry_params.min_wait_ms, 1280u);
    ASSERT_EQ(setup->initial_nodes.size(), 2u);
    EXPECT_EQ(fmt_server_address(setup->initial_nodes[0].address), "a.example:6379");
    EXPECT_EQ(fmt_server_address(setup->initial_nodes[1].address), "b.example:7001");
  }
  // `change` edits a copy of the base config and `check` looks at the setup made from it, so each
  // case names only the settings it is about.
  struct Case {
    const char* what;
    std::function<void(ClientConfig&)> change;
    std::function<void(const ClusterSetup&)> check;
  };
  const std::vector<Case> cases = {
      {"connection timeout", [](ClientConfig& c) { c.connection_timeout = 1500; },
       [](const ClusterSetup& s) { EXPECT_EQ(s.params.connection_timeout, 1500ms); }},
      {"periodic checks disabled",
       [](ClientConfig& c) { c.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Disabled}; },
       [](const ClusterSetup& s) {
         EXPECT_FALSE(s.params.periodic_check_interval);
         // Turning off the periodic topology checks leaves the connection checker running; the two
         // intervals are independent.
         EXPECT_TRUE(s.params.connection_check_interval);
       }},
      {"periodic checks every 5 s",
       [](ClientConfig& c) {
         c.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Manual, 5s};
       },
       [](const ClusterSetup& s) {
         EXPECT_EQ(s.params.periodic_check_interval, std::optional<std::chrono::nanoseconds>(5s));
       }},
      {"backoff with zeros",
       [](ClientConfig& c) {
         c.reconnect_backoff = ReconnectBackoff{7, 0, 0, std::nullopt};
       },
       [](const ClusterSetup& s) {
         // 7 is kept as the number of retries, the two zeros give way to the defaults 100 and 2,
         // and the absent last value to 20. A zero here means "not set", not a backoff of zero.
         EXPECT_EQ(fmt_retry_strategy(*s.params.reconnect_retry_strategy),
                   fmt_retry_strategy(RetryStrategy{100, 2, 7, 20}));
       }},
      {"insecure TLS", [](ClientConfig& c) { c.tls_mode = TlsMode::InsecureTls; },
       [](const ClusterSetup& s) {
         EXPECT_EQ(s.params.tls, std::optional<ClusterTlsMode>(ClusterTlsMode::Insecure));
         // TLS shows in two places: as the mode in the params and in the kind of each initial
         // address, which carries its own insecure flag.
         const auto* tls = std::get_if<TcpTlsAddress>(&s.initial_nodes[0].address);
         ASSERT_TRUE(tls);
         EXPECT_TRUE(tls->insecure);
       }},
      {"credentials, name, database, RESP2",
       [](ClientConfig& c) {
         c.authentication = AuthenticationInfo{"user", "secret"};
         c.client_name = "app";
         c.database_id = 3;
         c.protocol = RespProtocol::RESP2;
       },
       [](const ClusterSetup& s) {
         EXPECT_EQ(s.params.username, std::optional<std::string>("user"));
         EXPECT_EQ(s.params.password, std::optional<std::string>("secret"));
         EXPECT_EQ(s.params.client_name, std::optional<std::string>("app"));
         EXPECT_EQ(s.params.database_id, 3);
         EXPECT_EQ(s.params.protocol, RespProtocol::RESP2);
       }},
      {"an empty subscription map is kept", [](ClientConfig& c) { c.pubsub_subscriptions = SubscriptionMap{}; },
       [](const ClusterSetup& s) { EXPECT_TRUE(s.params.subscriptions); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the changes of one case don't reach the next.
    ClientConfig config = base;
    c.change(config);
    auto setup = cluster_setup_from_config(config);
    // Stops the test before `*setup` is read, since a refused config has no value to check.
    ASSERT_TRUE(setup) << fmt_error(setup.error());
    c.check(*setup);
  }
}

TEST(ClusterSetupFromConfig, Refusals) {
  // A default config has no addresses at all, and with no node to start from there is nothing to
  // discover the cluster through.
  ClientConfig none;
  auto empty = cluster_setup_from_config(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), RespErrorKind::InvalidClientConfig);
  EXPECT_EQ(empty.error().description(), "Initial nodes can't be empty.");

  ClientConfig zero;
  zero.addresses = {NodeAddress{"a", 1}};
  // A manual interval of zero would have the periodic check run again without any pause, so it is
  // refused as a config error rather than rounded up.
  zero.periodic_checks = PeriodicChecks{PeriodicChecks::Kind::Manual, 0s};
  auto spinning = cluster_setup_from_config(zero);
  ASSERT_FALSE(spinning);
  EXPECT_EQ(spinning.error().kind(), RespErrorKind::InvalidClientConfig);
}

TEST(ClusterTopologyCheck, NodesAskedGrowWithTheLogarithmOfTheNodeCount) {
  // The count is the base-2 logarithm rounded down, but at least 1. For example 7 nodes give 2, 8
  // give 3, 63 give 5 and 64 give 6. With 0 nodes there is no logarithm, and the lower limit of 1
  // applies.
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 1}, {1, 1},  {2, 1},  {3, 1},  {4, 2},  {7, 2},
                                                        {8, 3}, {15, 3}, {16, 4}, {63, 5}, {64, 6}, {100, 6}};
  for (auto [nodes, asked] : cases) EXPECT_EQ(topology_check_node_count(nodes), asked) << nodes;
}

TEST(DurationDebugText, LargestUnitWithTheDigitsNeeded) {
  // The unit is the largest one in which the value is at least 1, and zero falls back to ns.
  // Trailing zeros are dropped but no digit is rounded away: 15200ms is "15.2s", while 12345678ns
  // keeps all six decimals as "12.345678ms".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0ns"},       {999ns, "999ns"}, {1500ns, "1.5\u00b5s"}, {750ms, "750ms"},           {1600ms, "1.6s"},
      {15200ms, "15.2s"}, {3s, "3s"},       {1001ms, "1.001s"},     {12345678ns, "12.345678ms"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(fmt_duration_debug(d), text) << d.count();
}

// ---- work on fake node maps ----

std::string refused_address() { return "127.0.0.1:" + std::to_string(test_support::free_port()); }

// The tag lets a test tell these entries from connections made later. An entry counts as two open
// connections, or as one without management; the expected connection totals in the tests below are
// sums of these.
NodeConnections fake_node(std::string tag, bool management = true, bool closed = false) {
  NodeConnections node{ConnectionDetails{tagged(tag), std::nullopt, std::nullopt}, std::nullopt};
  // Gives the user connection a flag of its own that is already set, which is how a connection
  // looks after its stream has ended. The management connection stays open.
  if (closed) node.user_connection.conn.stream_closed = std::make_shared<std::atomic<bool>>(true);
  if (management) node.management_connection = ConnectionDetails{tagged(tag + "-m"), std::nullopt, std::nullopt};
  return node;
}

// A core over `slots` and `nodes`; connection attempts are short and the reconnect backoff
// quick.
std::shared_ptr<ClusterCore> fake_core(std::vector<Slot> slots, NodeMap nodes,
                                       RespProtocol protocol = RespProtocol::RESP3,
                                       std::vector<ServerConnectionInfo> initial_nodes = {}) {
  ClusterParams params = cluster_async_test::test_params(300ms);
  params.protocol = protocol;
  // Small values keep the pauses between attempts short, so the tests soon see a task go past its
  // first failure.
  params.reconnect_retry_strategy = RetryStrategy{10, 2, 2, 0};
  // Has to come before the return statement, where `params` is moved into the core.
  aio::ConnectionOptions options = cluster_connection_options(params, std::nullopt);
  auto container =
      new_connections_container(build_slot_map(std::move(slots), ReadFrom{}), std::move(nodes), ReadFrom{}, 1);
  return std::make_shared<ClusterCore>(std::move(initial_nodes), std::move(options), std::move(container),
                                       std::move(params));
}

TEST(ClusterRefreshTasks, OneTaskPerAddressAndItsNotifier) {
  const std::string a = refused_address();
  const std::string b = refused_address();
  run_test([&]() -> asio::awaitable<void> {
    // Node a holds two connections and b, without a management connection, one: three in all for
    // the counts below.
    NodeMap nodes;
    nodes.emplace(a, fake_node("a"));
    nodes.emplace(b, fake_node("b", false));
    std::shared_ptr<ClusterCore> core = fake_core({}, std::move(nodes));
    // Taken once the fake nodes exist, so closing them shows as a drop below this number.
    const uint64_t before = logger_core::total_connections();

    const std::vector<std::string> a_twice{a, a}, a_and_b{a, b}, only_a{a};
    // The address is listed twice, yet it gets one task and one notifier.
    auto first = co_await trigger_refresh_connection_tasks(core, a_twice, RefreshConnectionType::Both, false);
    EXPECT_EQ(first.size(), 1u);
    // The trigger takes the node out of the map at once, so no request picks a connection that is
    // about to be replaced.
    EXPECT_FALSE(core->container.node_map.contains(a));
    EXPECT_EQ(logger_core::total_connections(), before - 2) << "closed by the trigger";
    CO_ASSERT(core->container.refresh_tasks.contains(a), "");

    auto again = co_await trigger_refresh_connection_tasks(core, a_and_b, RefreshConnectionType::Both, false);
    // Asserted before indexing: one notifier for a, whose task already runs, and one for b, which
    // gets a new task.
    CO_ASSERT(again.size() == 2u, again.size());
    EXPECT_EQ(again[0], first[0]) << "the running task's notifier, no second task";
    // a's two connections went with the first trigger and b's single one goes now: 2 + 1 = 3.
    EXPECT_EQ(logger_core::total_connections(), before - 3);

    // Both refuse: the first failed attempt wakes the waiters, the tasks go on.
    co_await refresh_and_update_connections(core, a_and_b, RefreshConnectionType::Both, false);
    // The task's entry is still there after the failure, only with another status. `at` would
    // throw if the task had given up and removed it.
    EXPECT_FALSE(core->container.refresh_tasks.at(a).status.is_reconnecting());
    EXPECT_FALSE(core->container.node_map.contains(b));
    // Once a task has failed its first attempt, later callers get nothing to wait on. Otherwise
    // each request for a node that stays down would be held up again.
    auto late = co_await trigger_refresh_connection_tasks(core, only_a, RefreshConnectionType::Both, false);
    EXPECT_TRUE(late.empty()) << "no notifier of a task reconnecting too long";

    // An address that cannot be parsed fails without waiting; its waiters are woken all the same.
    const std::vector<std::string> unparsable{"no-port"};
    co_await refresh_and_update_connections(core, unparsable, RefreshConnectionType::Both, false);
    // Had the waiters not been woken on this path, the call above would never have returned.
    EXPECT_FALSE(core->container.refresh_tasks.at("no-port").status.is_reconnecting());

    std::vector<aio::TaskHandle> handles;
    // Copied out first, because the entries are destroyed together with the core on the next line.
    for (const auto& [address, state] : core->container.refresh_tasks) handles.push_back(state.handle);
    core.reset();  // the tasks hold it weakly: released here, with the tasks' entries
    // A cancelled task ends only when the executor gets to run it, so its end is polled for, here
    // up to 2 s.
    const bool ended = co_await eventually(
        [&] {
          for (const auto& h : handles)
            if (!h.is_finished()) return false;
          return true;
        },
        2000ms);
    EXPECT_TRUE(ended);
    // Still just the three fake connections fewer: the ended tasks leave no connection behind.
    EXPECT_EQ(logger_core::total_connections(), before - 3);
  }());
}

TEST(ClusterRefreshTasks, TaskPutsTheNodeBackWhenItAnswers) {
  test_support::RedisServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  run_test([&]() -> asio::awaitable<void> {
    NodeMap nodes;
    // A fake entry under the address of a real server: the refresh drops the fake connections and
    // can then really connect.
    nodes.emplace(address, fake_node("old"));
    std::shared_ptr<ClusterCore> core = fake_core({}, std::move(nodes));
    const uint64_t before = logger_core::total_connections();
    LogCapture capture;
    const std::vector<std::string> addresses{address};
    co_await refresh_and_update_connections(core, addresses, RefreshConnectionType::Both, false);
    auto messages = capture.messages(CLUSTER_TARGET);
    auto it = core->container.node_map.find(address);
    // The task has to store the node before it wakes its waiters; in the other order a caller
    // could go on and still not find the node.
    CO_ASSERT(it != core->container.node_map.end(), "not back in the node map when the wait ended");
    EXPECT_TRUE(it->second.management_connection);
    // The tag "old" is gone, so this is a new connection and not the fake entry put back.
    EXPECT_NE(it->second.user_connection.conn.availability_zone, std::optional<std::string>("old"));
    // A task that succeeds removes its own entry, so a later trigger for this address can start a
    // new one.
    EXPECT_TRUE(core->container.refresh_tasks.empty());
    // Two fake connections closed and two real ones opened, so the total is as before.
    EXPECT_EQ(logger_core::total_connections(), before);
    const std::string quoted = "\"" + address + "\"";
    // The exact order matters: the task's own messages come after the trigger's "Done", so the
    // task starts only once the trigger is finished. The first message ends in a space.
    const std::vector<std::string> expected_start = {
        "Triggering refresh connections tasks to {" + quoted + "} ",
        "trigger_refresh_connection_tasks: Done",
        "refreshing connection task to " + quoted + " started",
        "Succeeded to refresh connection for node " + address + ".",
        "Refreshing connection task to " + quoted + " is done",
    };
    // Compares the whole list, so an extra message, such as one from a second attempt, fails the
    // test too.
    EXPECT_EQ(messages, expected_start);
  }());
}

TEST(ClusterConnectionChecker, DropsUnknownNodesAndRefreshesClosedAndMissingOnes) {
  const std::string primary = refused_address();
  const std::string replica = refused_address();
  const std::string missing_primary = refused_address();
  const std::string unknown = refused_address();
  run_test([&]() -> asio::awaitable<void> {
    NodeMap nodes;
    // The four addresses cover the checker's cases: a primary whose user connection is closed, an
    // open replica without a management connection, a primary named by the slots but absent from
    // the node map, and a node that no slot range names.
    nodes.emplace(primary, fake_node("p", true, true));
    nodes.emplace(replica, fake_node("r", false));
    nodes.emplace(unknown, fake_node("u"));
    std::shared_ptr<ClusterCore> core =
        fake_core({Slot{0, 8000, primary, {replica}}, Slot{8001, 16383, missing_primary, {}}}, std::move(nodes));
    // Five connections are open here: two of the primary, one of the replica and two of the
    // unknown node.
    const uint64_t before = logger_core::total_connections();
    co_await check_node_connections(core);
    const NodeConnectionsContainer& c = core->container;
    // A node that no slot range names is dropped outright, and the count of two tasks below shows
    // that none is started for it.
    EXPECT_FALSE(c.node_map.contains(unknown));
    EXPECT_TRUE(c.node_map.contains(replica)) << "an open replica stays";
    EXPECT_FALSE(c.node_map.contains(primary)) << "its closed user connection goes to a refresh task";
    EXPECT_TRUE(c.refresh_tasks.contains(primary));
    EXPECT_TRUE(c.refresh_tasks.contains(missing_primary));
    // A missing management connection alone doesn't make the checker refresh a node; the open user
    // connection is enough.
    EXPECT_FALSE(c.refresh_tasks.contains(replica));
    EXPECT_EQ(c.refresh_tasks.size(), 2u);
    // The closed primary and the unknown node give up two connections each; the replica's single
    // one is left.
    EXPECT_EQ(logger_core::total_connections(), before - 4);
  }());
}

TEST(ClusterSubscriptionMoves, ChannelsFollowTheirSlotsPrimary) {
  // "news" hashes to slot 5161, "weather" to 8949.
  const std::string a = refused_address();
  const std::string b = refused_address();
  // Builds a map with sharded channels only, the kind whose channels belong to a hash slot and so
  // have to move with it.
  const auto sharded = [](std::initializer_list<std::string> channels) {
    return SubscriptionMap{{SubscriptionKind::Sharded, std::unordered_set<std::string>(channels)}};
  };
  // The state before the move is `slots`, `recorded`, `unassigned` and `protocol`; the rest is
  // what the move must leave behind. `refreshed` lists the addresses that need new connections.
  struct Case {
    const char* what;
    std::vector<Slot> slots;
    SubscriptionsByAddress recorded;
    SubscriptionMap unassigned;
    RespProtocol protocol = RespProtocol::RESP3;
    SubscriptionsByAddress expected_recorded;
    SubscriptionMap expected_unassigned;
    std::vector<std::string> refreshed;
  };
  // The split between 8000 and 8001 puts slot 5161 ("news") on a and slot 8949 ("weather") on b.
  const std::vector<Slot> a_low_b_high{Slot{0, 8000, a, {}}, Slot{8001, 16383, b, {}}};
  const std::vector<Case> cases = {
      {"new client: every channel to its primary",
       a_low_b_high,
       {},
       sharded({"news", "weather"}),
       RespProtocol::RESP3,
       {{a, sharded({"news"})}, {b, sharded({"weather"})}},
       {},
       {a, b}},
      {"nothing moved",
       a_low_b_high,
       {{a, sharded({"news"})}},
       {},
       RespProtocol::RESP3,
       {{a, sharded({"news"})}},
       {},
       {}},
      {"a slot moved from a to b",
       {Slot{0, 16383, b, {}}},
       {{a, sharded({"news"})}},
       {},
       RespProtocol::RESP3,
       {{b, sharded({"news"})}},
       {},
       {a, b}},
      {"no range serves the slot any more",
       {Slot{8001, 16383, b, {}}},
       {{a, sharded({"news"})}},
       {},
       RespProtocol::RESP3,
       {},
       sharded({"news"}),
       {a}},
      {"RESP2: nothing moves", a_low_b_high, {}, sharded({"news"}), RespProtocol::RESP2, {}, sharded({"news"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_test([&]() -> asio::awaitable<void> {
      NodeMap nodes;
      nodes.emplace(a, fake_node("a"));
      nodes.emplace(b, fake_node("b"));
      // The case is const and `fake_core` takes over the slots it is given, so it gets a copy.
      std::vector<Slot> slots = c.slots;
      std::shared_ptr<ClusterCore> core = fake_core(std::move(slots), std::move(nodes), c.protocol);
      core->subscriptions_by_address = c.recorded;
      core->unassigned_subscriptions = c.unassigned;
      // When a channel moves from a to b, both nodes are refreshed: a has to stop holding the
      // subscription and b has to take it up. When no range serves the slot, only a is refreshed
      // and the channel goes back to the unassigned ones.
      co_await refresh_moved_subscription_nodes(core);
      // Compares whole maps, so an address that has lost its last channel must be gone from the
      // record, not left with an empty set.
      EXPECT_EQ(core->subscriptions_by_address, c.expected_recorded);
      EXPECT_EQ(core->unassigned_subscriptions, c.expected_unassigned);
      std::vector<std::string> refreshed;
      // The move itself returns nothing, so the nodes it chose are read from the refresh tasks it
      // started.
      for (const auto& [address, state] : core->container.refresh_tasks) refreshed.push_back(address);
      // Both lists are sorted because the ports are picked at run time and the order of the task
      // map isn't part of what is checked.
      std::sort(refreshed.begin(), refreshed.end());
      std::vector<std::string> expected = c.refreshed;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(refreshed, expected);
    }());
  }
}

TEST(ClusterRecovery, NoInitialNodeReachableChangesNothing) {
  const auto port = static_cast<uint16_t>(test_support::free_port());
  run_test([&]() -> asio::awaitable<void> {
    NodeMap nodes;
    // This node is in the map but not among the initial nodes, so a failed recovery has to leave
    // it alone.
    nodes.emplace("10.0.0.1:6379", fake_node("known"));
    // The port was free a moment ago and nothing listens on it, so the only initial node refuses
    // the connection.
    std::vector<ServerConnectionInfo> initial{ServerConnectionInfo{TcpAddress{"127.0.0.1", port}, {}}};
    std::shared_ptr<ClusterCore> core = fake_core({}, std::move(nodes), RespProtocol::RESP3, std::move(initial));
    const uint64_t before = logger_core::total_connections();
    LogCapture capture;
    co_await recover_from_initial_nodes(core);
    const auto warnings = capture.messages(CLUSTER_TARGET);
    CO_ASSERT(warnings.size() == 1u, ::testing::PrintToString(warnings));
    // The underlying error is quoted between backticks; its start is fixed, while the part naming
    // the refused address varies with the port.
    EXPECT_TRUE(warnings[0].starts_with("Can't reconnect to initial nodes: `Failed to create initial connections"))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("`")) << warnings[0];
    EXPECT_EQ(core->container.node_map.size(), 1u);
    // The time of the last refresh is still unset: it is stamped by an attempt, and recovery makes
    // none unless it has reached an initial node first.
    EXPECT_FALSE(core->slot_refresh_state.last_refresh) << "no slot refresh after a failed reconnect";
    // The known node's two fake connections are still open, and the failed attempt has left none
    // of its own.
    EXPECT_EQ(logger_core::total_connections(), before);
  }());
}

TEST(ClusterSlotRefreshGate, RateLimitAndNoNodeToAsk) {
  run_test([&]() -> asio::awaitable<void> {
    // No slots and no nodes: any refresh that passes the gate must fail, while one that the gate
    // turns away reports success. That difference tells the two apart in the blocks below.
    std::shared_ptr<ClusterCore> core = fake_core({}, {});
    SlotRefreshState& gate = core->slot_refresh_state;
    {
      SCOPED_TRACE("rate-limited 5 s after the last attempt: skipped with success");
      gate.last_refresh = aio::Clock::now() - 5s;
      const auto last = gate.last_refresh;
      LogCapture capture;
      auto skipped = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::RateLimited);
      const auto messages = capture.messages(CLUSTER_TARGET);
      EXPECT_TRUE(skipped);
      // A skipped call leaves the time alone. If it set a new one, frequent callers would push the
      // next refresh off again and again.
      EXPECT_EQ(gate.last_refresh, last);
      EXPECT_FALSE(gate.in_progress);
      CO_ASSERT(messages.size() == 1u, ::testing::PrintToString(messages));
      // The text stops after "5." because slightly more than 5 s have passed by the time the
      // message is made.
      EXPECT_TRUE(
          messages[0].starts_with("Skipping slot refresh as the wait duration hasn't yet passed. Passed time = 5."))
          << messages[0];
      // The message goes over two lines, the second indented by 28 spaces, and the test holds it
      // to that form.
      EXPECT_NE(messages[0].find("s,\n" + std::string(28, ' ') + "Wait duration = "), std::string::npos) << messages[0];
    }
    {
      SCOPED_TRACE("not rate-limited, no node to ask: one attempt, its error at once");
      const auto start = aio::Clock::now();
      // Only about 5 s have passed since the last attempt, but this policy doesn't look at that
      // time.
      auto failed = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      CO_ASSERT(!failed, "refreshed without nodes");
      EXPECT_EQ(failed.error().kind(), RespErrorKind::AllConnectionsUnavailable);
      EXPECT_EQ(failed.error().description(), "No available connections to refresh slots from");
      // A failed attempt sets the time as well, so failures also count towards the rate limit.
      EXPECT_GE(*gate.last_refresh, start);
      // Well below a backoff wait: with no node to ask, another attempt could not turn out
      // differently, so the error comes back at once.
      EXPECT_LT(aio::Clock::now() - start, 400ms) << "retried";
      // The gate must be released on failure too, or each later refresh would be turned away.
      EXPECT_FALSE(gate.in_progress);
    }
    {
      SCOPED_TRACE("rate-limited 31 s after: refreshed");
      // Past the default wait of 15 s plus the largest jitter of 15 s, so the outcome doesn't
      // depend on the jitter drawn.
      gate.last_refresh = aio::Clock::now() - 31s;
      auto tried = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::RateLimited);
      // The error is the proof that the refresh ran: a skip would have returned success.
      EXPECT_FALSE(tried);
      EXPECT_GT(*gate.last_refresh, aio::Clock::now() - 1s);
    }
    {
      SCOPED_TRACE("turned away while another refresh runs");
      gate.in_progress = true;
      // Even a call without rate limit yields to a running refresh, and it returns success because
      // that refresh does its work.
      auto turned_away = co_await slot_refresh_with_backoff(core, SlotRefreshPolicy::NotRateLimited);
      EXPECT_TRUE(turned_away);
      // The flag belongs to the call that set it; clearing it here would let a third refresh run
      // beside the first.
      EXPECT_TRUE(gate.in_progress) << "the running refresh still holds the gate";
      gate.in_progress = false;
    }
  }());
}

}  // namespace
