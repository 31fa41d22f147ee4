/*
 * Checks the test fixtures themselves: a real cluster, the control of a single server process, and
 * a fake server that runs one script per connection. The cluster tests record identities, ports or
 * slots, then restart a node or fail it over, and call wait_ready() before comparing, because the
 * nodes need time to agree again. Replies are compared as raw RESP bytes or through parse_reply().
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/core.h>

#include "fake_server.hpp"
#include "redis_cluster.hpp"

using namespace std::chrono_literals;
using test_support::ClusterOptions;
using test_support::FakeClient;
using test_support::MultiFakeServer;
using test_support::RawConnection;
using test_support::RedisCluster;
using test_support::RedisServer;
using test_support::SlotRange;

namespace {

bool contains(const std::vector<RedisServer*>& nodes, const RedisServer* n) {
  return std::find(nodes.begin(), nodes.end(), n) != nodes.end();
}

// Finds the primary by searching each primary's replica list. The result is null when none lists
// the node, so callers assert on it before use.
RedisServer* primary_of(RedisCluster& cluster, RedisServer* replica) {
  for (auto* p : cluster.primaries())
    if (contains(cluster.replicas_of(*p), replica)) return p;
  return nullptr;
}

}  // namespace

TEST(RedisCluster, ThreePrimariesWithAReplicaEachServeEverySlot) {
  RedisCluster cluster;
  ASSERT_EQ(cluster.size(), 6u);
  auto primaries = cluster.primaries();
  ASSERT_EQ(primaries.size(), 3u);
  EXPECT_EQ(cluster.replicas().size(), 3u);

  std::vector<SlotRange> all;
  std::set<std::string> ids;
  for (auto* p : primaries) {
    auto ranges = cluster.slot_ranges(*p);
    all.insert(all.end(), ranges.begin(), ranges.end());
    ids.insert(cluster.node_id(*p));
    auto followers = cluster.replicas_of(*p);
    ASSERT_EQ(followers.size(), 1u);
    // A replica is expected to report the slots of the primary it follows.
    EXPECT_EQ(cluster.slot_ranges(*followers[0]), ranges);
    ids.insert(cluster.node_id(*followers[0]));
  }
  // The set drops duplicates, so 6 proves that all primaries and replicas have different ids.
  EXPECT_EQ(ids.size(), 6u);
  // Ranges come grouped by node, so they are sorted before the gap check. A range that ends at
  // 5460 must then be followed by one that starts at 5461; with the ends fixed at 0 and 16383, no
  // slot is missing or served twice.
  std::sort(all.begin(), all.end(), [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().first, 0);
  EXPECT_EQ(all.back().last, 16383);
  for (size_t i = 1; i < all.size(); i++) EXPECT_EQ(all[i].first, all[i - 1].last + 1);

  // The owner the fixture names is the one the servers route to: every other primary redirects.
  for (std::string key : {"a", "b", "c", "{user}.x", "slot-probe-17"}) {
    RedisServer& owner = cluster.primary_for_key(key);
    EXPECT_EQ(cluster.command(owner, {"SET", key, "v"}), "+OK\r\n") << key;
    // The whole redirect is compared, so both the slot and the address the fixture works out are
    // checked against the servers. For "{user}.x" only "user" is hashed.
    std::string moved = fmt::format("-MOVED {} 127.0.0.1:{}\r\n", cluster.key_slot(key), owner.port());
    for (auto* p : primaries) {
      if (p != &owner) {
        EXPECT_EQ(cluster.command(*p, {"GET", key}), moved) << key;
      }
    }
  }
}

TEST(RedisCluster, RestartedReplicaRejoinsWithItsIdentity) {
  RedisCluster cluster;
  RedisServer* replica = cluster.replicas().at(0);
  RedisServer* primary = primary_of(cluster, replica);
  ASSERT_NE(primary, nullptr);
  std::string id = cluster.node_id(*replica);
  int port = replica->port();
  // Taken before the restart: a changed pid shows that a new process runs, so the unchanged id
  // below was kept across processes.
  pid_t pid = replica->pid();

  replica->restart();
  EXPECT_NE(replica->pid(), pid);
  // The restarted node has to rejoin before the others list it as a replica again.
  cluster.wait_ready();
  EXPECT_EQ(replica->port(), port);
  EXPECT_EQ(cluster.node_id(*replica), id);
  EXPECT_TRUE(contains(cluster.replicas_of(*primary), replica));
}

TEST(RedisCluster, ReadyAgainAfterAFailover) {
  RedisCluster cluster;
  RedisServer* replica = cluster.replicas().at(0);
  RedisServer* primary = primary_of(cluster, replica);
  ASSERT_NE(primary, nullptr);
  // Saved now, because after the failover these slots must be found on the other node.
  auto ranges = cluster.slot_ranges(*primary);

  // The +OK only says that the failover was accepted; the roles change later, hence the poll that
  // follows.
  ASSERT_EQ(cluster.command(*replica, {"CLUSTER", "FAILOVER"}), "+OK\r\n");
  ASSERT_TRUE(test_support::wait_for([&] { return contains(cluster.primaries(), replica); }, 20s));
  cluster.wait_ready();
  // The roles have swapped: the old primary now follows the node that took over its slots.
  EXPECT_TRUE(contains(cluster.replicas_of(*replica), primary));
  EXPECT_EQ(cluster.slot_ranges(*replica), ranges);
  EXPECT_EQ(&cluster.primary_for_slot(ranges.at(0).first), replica);
}

TEST(RedisCluster, TlsNodesServeTlsOnlyWithTheNameOnlyCertificate) {
  RedisCluster cluster({.tls = true, .tls_dns_only_cert = true});
  const auto& certs = cluster.tls_certs();
  for (auto* n : cluster.nodes()) {
    EXPECT_EQ(cluster.command(*n, {"PING"}), "+PONG\r\n");
    EXPECT_THROW(RawConnection::tcp(n->host(), n->port()).command({"PING"}), std::runtime_error) << "plain text";
    EXPECT_NO_THROW(RawConnection::tls(n->host(), n->port(), certs.ca_cert(), "localhost"));
    EXPECT_THROW(RawConnection::tls(n->host(), n->port(), certs.ca_cert(), "127.0.0.1"), std::runtime_error);
  }
  // TLS clients are told the TLS ports, the only ones there are.
  auto slots = test_support::parse_reply(cluster.command(cluster.node(0), {"CLUSTER", "SLOTS"}));
  std::set<int> ports;
  for (auto* n : cluster.nodes()) ports.insert(n->port());
  // Each CLUSTER SLOTS entry holds the first slot, the last slot and then its nodes, so nodes
  // start at index 2. Within a node the address comes first and the port is item 1.
  for (const auto& range : slots.items)
    for (size_t k = 2; k < range.items.size(); k++)
      EXPECT_TRUE(ports.count(std::stoi(range.items[k].items.at(1).text)));
}

TEST(RedisCluster, ConstructorThatFailsHalfWayStopsTheNodesItStarted) {
  ClusterOptions opts;
  // A late node is made to fail so that earlier ones are already running when the constructor
  // throws.
  opts.node_args[4] = {"--no-such-directive", "x"};
  try {
    RedisCluster cluster(opts);
    FAIL() << "a node with a bad directive started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cluster node 4"), std::string::npos) << e.what();
  }
  // Nodes 0 to 3 ran as children of this process: none is left, running or unreaped.
  errno = 0;
  // waitpid(-1) with WNOHANG gives 0 while a child still runs and a pid for one not yet reaped.
  // Only a process with no children at all gets -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RedisServerControl, PausedServerAnswersOnceResumed) {
  RedisServer server;
  auto c = server.connect();
  server.pause();
  EXPECT_TRUE(server.paused());
  // The kernel takes these bytes while the process is stopped, so the write succeeds and only the
  // reply is missing. The same command is answered after resume() without being sent again.
  c.write_all("*1\r\n$4\r\nPING\r\n");
  EXPECT_THROW(c.read_until(test_support::has_complete_reply, 300ms), std::runtime_error);
  server.resume();
  EXPECT_FALSE(server.paused());
  EXPECT_EQ(c.read_until(test_support::has_complete_reply, 5s), "+PONG\r\n");
}

TEST(RedisServerControl, RestartKeepsPortAndDirectory) {
  struct Case {
    const char* name;
    void (*before)(RedisServer&);
  };
  // restart() has to work from each of these states: a live process, a stopped one and one that is
  // already gone.
  const Case cases[] = {
      {"running", [](RedisServer&) {}},
      {"paused", [](RedisServer& s) { s.pause(); }},
      {"killed", [](RedisServer& s) { s.kill_hard(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    int port = server.port();
    std::string dir = server.dir();
    pid_t pid = server.pid();
    c.before(server);
    server.restart();
    EXPECT_TRUE(server.running());
    EXPECT_FALSE(server.paused());
    EXPECT_NE(server.pid(), pid);
    EXPECT_EQ(server.port(), port);
    auto conn = server.connect();
    EXPECT_EQ(conn.command({"PING"}), "+PONG\r\n");
    // Asks the server itself for its directory, not the handle. The reply is a name and value
    // pair, so the path is item 1.
    auto reply = test_support::parse_reply(conn.command({"CONFIG", "GET", "dir"}));
    ASSERT_EQ(reply.items.size(), 2u);
    EXPECT_EQ(reply.items[1].text, dir);
  }
}

TEST(MultiFakeServer, ServesTwoConnectionsAtOnce) {
  MultiFakeServer server(2, [](FakeClient& c, size_t index) {
    auto cmds = c.read_commands(1);
    if (!cmds.empty()) c.send(fmt::format(":{}\r\n", index));
  });
  // The order of connecting fixes the indexes, 0 for the first and 1 for the second, so each reply
  // shows which script sent it.
  auto first = RawConnection::tcp("127.0.0.1", server.port());
  auto second = RawConnection::tcp("127.0.0.1", server.port());
  // The second is answered while the first one's script still waits for its command.
  EXPECT_EQ(second.command({"PING"}), ":1\r\n");
  EXPECT_EQ(first.command({"PING"}), ":0\r\n");
  server.join();
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(server.error(), "");
}

TEST(MultiFakeServer, ReportsScriptFailuresAndClientsThatNeverCame) {
  // Two scripts but only one client: the first script throws, and the second never gets a
  // connection.
  MultiFakeServer server({[](FakeClient&) { throw std::runtime_error("unexpected command"); }, [](FakeClient&) {}},
                         300ms);
  { auto only = RawConnection::tcp("127.0.0.1", server.port()); }
  server.join();
  EXPECT_EQ(server.accepted(), 1u);
  // Both problems must be reported, one per line, so an earlier failure does not hide the missing
  // client.
  EXPECT_EQ(server.error(), "connection 0: unexpected command\n1 of 2 clients connected\n");
}
