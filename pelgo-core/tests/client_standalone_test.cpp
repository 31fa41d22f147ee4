// Standalone creation and node choice against a real primary with two replicas.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "client_test_util.hpp"
#include "replica_set.hpp"

namespace {

using namespace client_test;
using pelgo::client::ConnectionError;
using pelgo::client::CoreClient;
using pelgo::client::StandaloneClient;
using test_support::RedisServer;
using test_support::ReplicaSet;

// Creates standalone clients against one replica set that the whole suite shares, and judges them
// from both sides: by the nodes and errors the client reports, and by the servers' own INFO
// counters. Client work runs on the fixture's io thread, mostly through `with_client`, which
// returns only after the client is dropped. Since keys and counters on the shared servers outlive
// a test, tests that count reset them first or compare with an earlier reading. Tests that need
// another primary or a password start servers of their own.
std::string address_of(const RedisServer& s) { return s.host() + ":" + std::to_string(s.port()); }

class StandaloneTest : public ::testing::Test {
 protected:
  // Runs once for the suite, not per test, so whatever one test leaves on these servers is seen by
  // the next.
  static void SetUpTestSuite() { set_ = new ReplicaSet(); }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }

  // Creates a client, runs `body` with it on the io thread and drops it there.
  template <class Body>
  void with_client(redis::ClientConfig config, Body body) {
    client_test::with_new_client(io_, std::move(config), body);
  }

  // Takes the client by value so the coroutine frame holds its own copy across the await.
  // `std::get` throws if the inner client is not a standalone one, and that exception reaches the
  // test through the future in `IoThread::run`.
  static asio::awaitable<StandaloneClient> standalone_of(CoreClient client) {
    auto inner = co_await pelgo::client::get_inner_client(client);
    EXPECT_TRUE(inner);
    co_return std::get<StandaloneClient>(*inner);
  }

  static ReplicaSet* set_;
  // Made anew for each test, unlike the replica set. Its destructor stops the context and joins
  // the thread, so no client work runs on into the next test.
  IoThread io_;
};

ReplicaSet* StandaloneTest::set_ = nullptr;

TEST_F(StandaloneTest, FindsThePrimaryWhateverTheAddressOrder) {
  auto nodes = set_->nodes();
  // `nodes[0]` stands first, then second, then last, so a client that simply took the first
  // address as primary would fail at least one of the orders.
  std::vector<std::vector<const RedisServer*>> orders = {
      {nodes[0], nodes[1], nodes[2]}, {nodes[1], nodes[0], nodes[2]}, {nodes[2], nodes[1], nodes[0]}};
  for (const auto& order : orders) {
    with_client(config_for(order), [&](CoreClient client) -> asio::awaitable<void> {
      StandaloneClient s = co_await standalone_of(client);
      EXPECT_EQ(s.nodes().size(), 3u);
      // The primary is compared by address, since its index in the client's node list is not what
      // this test fixes.
      EXPECT_EQ(s.primary().node_address(), address_of(set_->primary()));
    });
  }
}

TEST_F(StandaloneTest, CreationFailuresHaveTheirTexts) {
  RedisServer other_primary;
  // Returns the creation error as text. An unexpected success is recorded as a failure and gives
  // an empty string, so the text checks that follow fail as well.
  auto run = [&](redis::ClientConfig config) {
    return io_.run([](redis::ClientConfig config) -> asio::awaitable<std::string> {
      auto client = co_await pelgo::client::new_core_client(std::move(config), std::nullopt);
      EXPECT_FALSE(client);
      if (client) co_return "";
      EXPECT_EQ(client.error().kind, ConnectionError::Kind::Standalone);
      co_return pelgo::client::fmt_connection_error(client.error());
    }(std::move(config)));
  };

  // Both servers are reachable and both call themselves primary. The client refuses to pick one.
  std::string conflict = run(config_for({&set_->primary(), &other_primary}));
  EXPECT_EQ(
      conflict.rfind("Primary conflict. More than one primary found in a Standalone setup: Primary nodes: Some(", 0),
      0u)
      << conflict;
  // Each address is looked for on its own, so the test does not depend on the order in which the
  // two primaries are listed.
  EXPECT_NE(conflict.find("Some(" + address_of(set_->primary()) + ")"), std::string::npos) << conflict;
  EXPECT_NE(conflict.find("Some(" + address_of(other_primary) + ")"), std::string::npos) << conflict;

  // A default configuration has an empty address list, which is refused with its own text.
  EXPECT_EQ(run(redis::ClientConfig{}), "No addresses provided");

  redis::ClientConfig dead;
  const int p1 = test_support::free_port(), p2 = test_support::free_port();
  dead.addresses = {{"127.0.0.1", static_cast<uint16_t>(p1)}, {"127.0.0.1", static_cast<uint16_t>(p2)}};
  dead.reconnect_backoff = redis::ReconnectBackoff{0, 10, 2, std::nullopt};
  std::string all_dead = run(dead);
  // Two failed nodes bring the plural heading; a single one would give `Received error for
  // address`.
  EXPECT_EQ(all_dead.rfind("Received errors:\n", 0), 0u) << all_dead;
  // The newline before the address ties the match to the start of a line, and the colon after the
  // port ends the number, so port 700 would not match a line for port 7000.
  EXPECT_NE(all_dead.find("\n127.0.0.1:" + std::to_string(p1) + ": "), std::string::npos) << all_dead;
  EXPECT_NE(all_dead.find("\n127.0.0.1:" + std::to_string(p2) + ": "), std::string::npos) << all_dead;

  // A lone replica is no primary.
  redis::ClientConfig replica_only = config_for(set_->replica(0));
  std::string no_primary = run(replica_only);
  // The replica answers, yet creation fails. The missing primary is reported like a failed node
  // without an address, hence no `for address` part.
  EXPECT_EQ(no_primary, "Received error: No primary node found- ClientError\n");
}

TEST_F(StandaloneTest, PreferReplicaSpreadsReadsOverReplicasAndWritesGoToThePrimary) {
  // Resets the per-command counters on every node, so that the exact counts below do not include
  // calls from earlier tests.
  for (auto* n : set_->nodes()) set_->command(*n, {"CONFIG", "RESETSTAT"});
  redis::ClientConfig config = config_for({&set_->primary(), &set_->replica(0), &set_->replica(1)});
  config.read_from = redis::ReadFrom{redis::ReadFromKind::PreferReplica, ""};
  with_client(config, [](CoreClient client) -> asio::awaitable<void> {
    auto set = co_await pelgo::client::core_send_command(client, cmd("SET", "spread", "v"));
    EXPECT_TRUE(set && set->is<redis::Okay>());
    for (int i = 0; i < 100; ++i) {
      auto r = co_await pelgo::client::core_send_command(client, cmd("GET", "spread"));
      // Only an error fails this check. A replica that has not received the key yet answers nil,
      // which passes, so replication delay does not matter.
      EXPECT_TRUE(r) << redis::fmt_error(r.error());
    }
  });
  // A line such as `cmdstat_get:calls=50,usec=...` is cut at the first comma, which leaves
  // `calls=50`. Redis lists only commands that were called, so an empty string means no calls.
  auto stat = [&](RedisServer& node, const std::string& name) {
    return info_field(set_->command(node, {"INFO", "COMMANDSTATS"}), "cmdstat_" + name);
  };
  EXPECT_EQ(stat(set_->primary(), "set"), "calls=1");
  EXPECT_EQ(stat(set_->primary(), "get"), "");
  // The 100 reads are sent one after another and must split evenly over the two replicas, 50 each.
  // A random choice would rarely meet this.
  EXPECT_EQ(stat(set_->replica(0), "get"), "calls=50");
  EXPECT_EQ(stat(set_->replica(1), "get"), "calls=50");
}

TEST_F(StandaloneTest, AllNodesCommandsReachEveryNode) {
  with_client(config_for({&set_->primary(), &set_->replica(0), &set_->replica(1)}),
              [this](CoreClient client) -> asio::awaitable<void> {
                StandaloneClient s = co_await standalone_of(client);
                auto doctor = co_await pelgo::client::core_send_command(client, cmd("LATENCY", "DOCTOR"));
                EXPECT_TRUE(doctor) << redis::fmt_error(doctor.error());
                if (!doctor) co_return;
                // The replies of the nodes are gathered in one map, keyed by node address.
                const auto* map = doctor->get_if<redis::Map>();
                EXPECT_TRUE(map);
                if (!map) co_return;
                std::vector<std::string> keys;
                for (const auto& [k, v] : map->pairs) keys.push_back(text_of(k));
                std::vector<std::string> want;
                for (const auto& n : s.nodes()) want.push_back(n.node_address());
                // Comparing the vectors checks number and order together: the keys must follow the
                // client's own node list.
                EXPECT_EQ(keys, want);

                // Sum over the nodes; a reply that is not an integer fails the whole command.
                auto len = co_await pelgo::client::core_send_command(client, cmd("SLOWLOG", "LEN"));
                EXPECT_TRUE(len && len->is<int64_t>());
                // The nodes refuse an unknown parameter, and the caller gets an error, not a
                // partial success.
                auto bad = co_await pelgo::client::core_send_command(client, cmd("CONFIG", "SET", "nosuch", "1"));
                EXPECT_FALSE(bad);
              });
}

TEST_F(StandaloneTest, LazyClientIsCreatedOnceForConcurrentFirstRequests) {
  auto connected = [&] {
    return std::stoi(info_field(set_->command(set_->primary(), {"INFO", "CLIENTS"}), "connected_clients"));
  };
  // Readings are compared as differences, since the servers hold other connections and the
  // statistics cover the whole process.
  const int before = connected();
  const uint64_t clients_before = logger_core::total_clients();
  redis::ClientConfig config = config_for({&set_->primary(), &set_->replica(0), &set_->replica(1)});
  config.lazy_connect = true;
  int during = 0;
  with_client(config, [&](CoreClient client) -> asio::awaitable<void> {
    // Creating a lazy client does not count it yet; the first request does.
    EXPECT_EQ(logger_core::total_clients(), clients_before);
    using namespace boost::asio::experimental::awaitable_operators;
    // The `&&` operator starts both requests before waiting for either, so the second arrives
    // while the first may still be creating the client. Two separate `co_await`s would never
    // overlap.
    auto [a, b] = co_await (pelgo::client::core_send_command(client, cmd("PING")) &&
                            pelgo::client::core_send_command(client, cmd("PING")));
    EXPECT_TRUE(a && b);
    EXPECT_EQ(logger_core::total_clients(), clients_before + 1);
    // Read inside the body because the client and its connections are dropped once `with_client`
    // returns.
    during = connected();
  });
  // The admin connection of `connected` itself is the +1 of each reading.
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(logger_core::total_clients(), clients_before);
}

TEST_F(StandaloneTest, PasswordProtectedReplicaSet) {
  ReplicaSet protected_set(test_support::ReplicaSetOptions{2, std::string("s3cret")});
  auto nodes = protected_set.nodes();
  // The order is mixed so that the primary must be found after authentication too, not taken from
  // the first address.
  redis::ClientConfig config = config_for({nodes[2], nodes[0], nodes[1]});
  config.authentication = redis::AuthenticationInfo{std::nullopt, std::string("s3cret")};
  with_client(config, [&](CoreClient client) -> asio::awaitable<void> {
    StandaloneClient s = co_await standalone_of(client);
    EXPECT_EQ(s.primary().node_address(), address_of(protected_set.primary()));
    auto set = co_await pelgo::client::core_send_command(client, cmd("SET", "k", "v"));
    EXPECT_TRUE(set);
    auto get = co_await pelgo::client::core_send_command(client, cmd("GET", "k"));
    EXPECT_TRUE(get && text_of(*get) == "v");
  });

  // `with_client` received a copy, so the configuration can be changed and used again.
  config.authentication->password = "wrong";
  config.reconnect_backoff = redis::ReconnectBackoff{0, 10, 2, std::nullopt};
  std::string text = io_.run([](redis::ClientConfig config) -> asio::awaitable<std::string> {
    auto client = co_await pelgo::client::new_core_client(std::move(config), std::nullopt);
    // An unexpected success gives an empty string, which fails the prefix check below.
    co_return client ? std::string() : pelgo::client::fmt_connection_error(client.error());
  }(config));
  // All three servers run, but none accepts the password, so the plural form for several failed
  // nodes is used.
  EXPECT_EQ(text.rfind("Received errors:\n", 0), 0u) << text;
}

}  // namespace
