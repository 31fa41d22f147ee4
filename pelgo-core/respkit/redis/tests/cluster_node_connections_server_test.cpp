// A cluster node's connections against real servers: what each node sees of them, and health
// checks that keep what answers and remake what does not.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/multiplexed_connection.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async_test_util.hpp"
#include "redis_cluster.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace redis;
using namespace redis::cluster_async;
using cluster_async_test::LogCapture;
using cluster_async_test::run_test;
using cluster_async_test::test_params;

// Asks over the connection itself, so the id is the one the server gave to exactly this
// connection; two equal ids before and after a health check mean the server still sees the same
// client. A failed request or a non-integer reply records a test failure and gives -1, so the
// calling coroutine can go on.
asio::awaitable<int64_t> client_id(aio::MultiplexedConnection conn) {
  Cmd id = new_command("CLIENT");
  cmd_push_arg(id, "ID");
  auto r = co_await aio::send_packed_command(conn, id);
  const int64_t* n = r ? r->get_if<int64_t>() : nullptr;
  EXPECT_TRUE(n) << (r ? fmt_value(*r) : fmt_error(r.error()));
  co_return n ? *n : -1;
}

// The fields of one client of CLIENT LIST ("name" -> "...", "flags" -> "..."); empty when the
// server lists no client with that id.
std::map<std::string, std::string> client_fields(const std::string& client_list, int64_t id) {
  // The trailing space ends the number: without it a search for id 1 would also match "id=12 ".
  const std::string start = "id=" + std::to_string(id) + " ";
  std::map<std::string, std::string> fields;
  for (size_t at = client_list.find(start); at != std::string::npos; at = client_list.find(start, at + 1)) {
    // Only a match at the start of a line is a client's entry; the same text further inside a line
    // would belong to some other field.
    if (at != 0 && client_list[at - 1] != '\n') continue;
    const std::string line = client_list.substr(at, client_list.find('\n', at) - at);
    // For "id=7 name=x flags=N", `f` starts at 0, then 5, then 12. The last field has no space
    // after it, so its end is the line's size, and `end + 1` then ends the loop.
    for (size_t f = 0; f < line.size();) {
      size_t end = line.find(' ', f);
      if (end == std::string::npos) end = line.size();
      const std::string field = line.substr(f, end - f);
      const size_t eq = field.find('=');
      // Split at the first '=', so a value that holds '=' itself stays whole. An unnamed client
      // has "name=" and gets an entry with an empty value.
      if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
      f = end + 1;
    }
    break;
  }
  return fields;
}

// The spaces on both sides make the match cover the whole value, so a longer name that merely
// begins with `name` isn't counted. This relies on the name field standing between other fields in
// its line.
size_t count_named(const std::string& client_list, std::string_view name) {
  size_t n = 0;
  const std::string field = " name=" + std::string(name) + " ";
  for (size_t at = client_list.find(field); at != std::string::npos; at = client_list.find(field, at + 1)) ++n;
  return n;
}

// Compares the shared flag objects, not the values in them: copies of one connection share the
// flag, while two separate connections differ even when both are closed.
bool same_connection(const aio::MultiplexedConnection& a, const aio::MultiplexedConnection& b) {
  return a.stream_closed == b.stream_closed;
}

asio::awaitable<bool> wait_until_closed(aio::MultiplexedConnection conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 200 waits of 25 ms bound this at about 5 s. The flag is read once more for the result, so a
  // close during the last wait still counts.
  for (int i = 0; i < 200 && !aio::is_stream_closed(conn); ++i) {
    timer.expires_after(25ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return aio::is_stream_closed(conn);
}

TEST(ClusterNodeConnectionsServer, HealthCheckKeepsWhatAnswers) {
  test_support::RedisServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const auto client_list = [&] { return server.connect().command({"CLIENT", "LIST"}); };
  // ":1\r\n" is the raw integer reply for one client killed, so an id that is already gone fails
  // here. The command goes over a connection of its own, apart from those under test.
  const auto kill = [&](int64_t id) {
    EXPECT_EQ(server.connect().command({"CLIENT", "KILL", "ID", std::to_string(id)}), ":1\r\n");
  };
  run_test([&]() -> asio::awaitable<void> {
    const ClusterParams params = test_params(500ms);
    auto first = co_await connect_node(address, params, std::nullopt, RefreshConnectionType::Both, {}, {});
    auto* made = std::get_if<NodeConnectSucceeded>(&first);
    CO_ASSERT(made && made->node.management_connection, "");
    // The reference state for the blocks below. A block that gets connections remade stores the
    // healed node here, so the next block starts from live connections.
    NodeConnections node = made->node;
    const int64_t user_id = co_await client_id(node.user_connection.conn);
    const int64_t management_id = co_await client_id(node.management_connection->conn);

    {
      SCOPED_TRACE("both healthy: the very same connections back, nothing logged");
      // Capturing starts just before the call, so only messages of this one check are compared.
      LogCapture capture;
      auto again = co_await get_or_create_node_connections(address, node, params, RefreshConnectionType::Both, {});
      CO_ASSERT(again && again->management_connection, "");
      EXPECT_TRUE(same_connection(again->user_connection.conn, node.user_connection.conn));
      EXPECT_TRUE(same_connection(again->management_connection->conn, node.management_connection->conn));
      EXPECT_EQ(capture.messages(LOGIC_TARGET), std::vector<std::string>{});
    }

    {
      SCOPED_TRACE("management connection killed");
      kill(management_id);
      // The client notices the kill only some time after the server has replied to it. Waiting
      // makes the following checks start from a connection known to be closed.
      const bool closed = co_await wait_until_closed(node.management_connection->conn);
      EXPECT_TRUE(closed);
      // Not asked about it: the node stays as it is.
      auto user_only =
          co_await get_or_create_node_connections(address, node, params, RefreshConnectionType::UserOnly, {});
      CO_ASSERT(user_only && user_only->management_connection, "");
      // A UserOnly check hands back even a closed management connection untouched; remaking it is
      // left to a check that covers both.
      EXPECT_TRUE(same_connection(user_only->management_connection->conn, node.management_connection->conn));

      LogCapture capture;
      auto healed = co_await get_or_create_node_connections(address, node, params, RefreshConnectionType::Both, {});
      // Read right after the check, before the CLIENT ID requests below could add messages of
      // their own.
      const auto warnings = capture.messages(LOGIC_TARGET);
      CO_ASSERT(healed && healed->management_connection, "");
      EXPECT_TRUE(same_connection(healed->user_connection.conn, node.user_connection.conn));
      const int64_t user_after = co_await client_id(healed->user_connection.conn);
      // Seen from the server too, the user connection was never remade: its id is unchanged
      // although its neighbour was replaced.
      EXPECT_EQ(user_after, user_id);
      const int64_t new_management = co_await client_id(healed->management_connection->conn);
      EXPECT_NE(new_management, management_id);
      EXPECT_EQ(client_fields(client_list(), new_management)["name"], MANAGEMENT_CONNECTION_NAME);
      // Exactly one: the killed connection is gone, and the healing made no second one that stays
      // open.
      EXPECT_EQ(count_named(client_list(), MANAGEMENT_CONNECTION_NAME), 1u) << client_list();
      CO_ASSERT(warnings.size() == 1u, ::testing::PrintToString(warnings));
      // Just the start is compared, because the error text after it depends on how the closed
      // connection reports itself.
      EXPECT_TRUE(warnings[0].starts_with("The management connection for node " + address + " is unhealthy. Error: "))
          << warnings[0];
      node = *healed;
    }

    {
      SCOPED_TRACE("user connection killed");
      // Both ids are read again, because the block above replaced the management connection and
      // its old id no longer exists.
      const int64_t management_before = co_await client_id(node.management_connection->conn);
      const int64_t user_before = co_await client_id(node.user_connection.conn);
      kill(user_before);
      const bool closed = co_await wait_until_closed(node.user_connection.conn);
      EXPECT_TRUE(closed);
      auto healed = co_await get_or_create_node_connections(address, node, params, RefreshConnectionType::Both, {});
      CO_ASSERT(healed && healed->management_connection, "");
      EXPECT_FALSE(same_connection(healed->user_connection.conn, node.user_connection.conn));
      const int64_t management_after = co_await client_id(healed->management_connection->conn);
      EXPECT_EQ(management_after, management_before);
      node = *healed;
    }

    {
      SCOPED_TRACE("no management connection at all");
      // The reset acts on a copy, so `node` keeps its management connection and its user
      // connection can be compared with the result.
      NodeConnections without = node;
      without.management_connection.reset();
      LogCapture capture;
      auto healed = co_await get_or_create_node_connections(address, without, params, RefreshConnectionType::Both, {});
      EXPECT_EQ(capture.messages(LOGIC_TARGET),
                std::vector<std::string>{"The management connection for node " + address + " isn't set"});
      CO_ASSERT(healed && healed->management_connection, "");
      EXPECT_TRUE(same_connection(healed->user_connection.conn, node.user_connection.conn));
    }

    {
      SCOPED_TRACE("a stopped server is unhealthy within the PING bound");
      // A paused server leaves the socket open and just doesn't answer, so the closed flag says
      // nothing here and only the time limit of the PING can end the check.
      server.pause();
      const auto start = std::chrono::steady_clock::now();
      const bool unhealthy = co_await check_connection_health(node.user_connection.conn, 300ms, "user", address);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      server.resume();
      EXPECT_TRUE(unhealthy);
      // The bound is 300 ms: 50 ms less is allowed for timer tolerance, and the wide upper limit
      // leaves room for a busy machine while still ruling out an endless wait.
      EXPECT_GE(elapsed, 250ms);
      EXPECT_LT(elapsed, 3s);
      // The same connection is asked again: a PING that ran out of time must not leave it unusable
      // once the server goes on.
      const bool after = co_await check_connection_health(node.user_connection.conn, 2s, "user", address);
      EXPECT_FALSE(after) << "healthy again once resumed";
    }
  }());
}

TEST(ClusterNodeConnectionsServer, EveryNodeSeesANamedManagementConnection) {
  test_support::RedisCluster cluster;
  std::vector<ServerConnectionInfo> nodes;
  for (auto* n : cluster.nodes())
    nodes.push_back(ServerConnectionInfo{TcpAddress{n->host(), static_cast<uint16_t>(n->port())}, {}});
  using K = ReadFromKind;
  for (ReadFromKind kind :
       {K::Primary, K::PreferReplica, K::PreferReplicaInClientZone, K::PreferReplicaAndPrimaryInClientZone}) {
    // Every strategy but Primary may send reads to replicas, and a cluster replica serves reads
    // itself only to a connection that has sent READONLY.
    const bool readonly = kind != K::Primary;
    SCOPED_TRACE(testing::Message() << "strategy " << static_cast<int>(kind));
    run_test([&]() -> asio::awaitable<void> {
      ClusterParams params = test_params(1s);
      params.read_from = ReadFrom{kind, "zone-a"};
      auto map = co_await connect_initial_nodes(nodes, params, {});
      CO_ASSERT(map, fmt_error(map.error()));
      // The map has to hold replicas as well as primaries, whatever the strategy.
      EXPECT_EQ(map->size(), cluster.size()) << display_node_map(*map);
      for (auto* server : cluster.nodes()) {
        const std::string address = server->host() + ":" + std::to_string(server->port());
        SCOPED_TRACE(address);
        auto it = map->find(address);
        CO_ASSERT(it != map->end() && it->second.management_connection, display_node_map(*map));
        const int64_t user = co_await client_id(it->second.user_connection.conn);
        const int64_t management = co_await client_id(it->second.management_connection->conn);
        // Listed after both ids are known, so both connections are already among this node's
        // clients.
        const std::string list = cluster.command(*server, {"CLIENT", "LIST"});
        auto user_fields = client_fields(list, user);
        auto management_fields = client_fields(list, management);
        EXPECT_EQ(management_fields["name"], MANAGEMENT_CONNECTION_NAME) << list;
        EXPECT_EQ(user_fields["name"], "") << list;
        // In CLIENT LIST the flag 'r' marks a connection in readonly mode. It must be there
        // exactly when the strategy reads from replicas, on primaries and replicas alike.
        EXPECT_EQ(user_fields["flags"].find('r') != std::string::npos, readonly) << list;
        // The management connection stays out of readonly mode under each strategy.
        EXPECT_EQ(management_fields["flags"].find('r'), std::string::npos) << list;
      }
    }());
  }
}

}  // namespace
