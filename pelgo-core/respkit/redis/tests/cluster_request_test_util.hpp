// A cluster request task over a real cluster for the tests of the request path. Its recoveries
// are plain stand-ins that count their calls: a slot refresh reads CLUSTER SLOTS from one node
// and connects the nodes it names, a reconnect makes the node's connections anew at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aio/multiplexed_connection.hpp"
#include "client_statistics.hpp"
#include "cluster_async/cluster_core.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_async/request_execution.hpp"
#include "cluster_async/request_task.hpp"
#include "cluster_async_test_util.hpp"
#include "cluster_topology.hpp"
#include "redis_cluster.hpp"

namespace cluster_request_test {

namespace asio = boost::asio;
using namespace redis;
using namespace redis::cluster_async;

struct RecoveryCounts {
  int slot_refreshes = 0;
  int reconnects = 0;
  int initial_reconnects = 0;
  std::vector<std::string> reconnected;  // addresses, in order
};

inline std::vector<ServerConnectionInfo> node_infos(test_support::RedisCluster& cluster) {
  std::vector<ServerConnectionInfo> nodes;
  for (auto* n : cluster.nodes())
    nodes.push_back(ServerConnectionInfo{TcpAddress{n->host(), static_cast<uint16_t>(n->port())}, {}});
  return nodes;
}

inline std::string address_of(const test_support::RedisServer& n) { return n.host() + ":" + std::to_string(n.port()); }

// Adds the node, counting its connections as the container would have.
inline void put_node(ClusterCore& core, std::string address, NodeConnections node) {
  logger_core::add_total_connections(connection_count(node));
  core.container.node_map.insert_or_assign(std::move(address), std::move(node));
}

inline asio::awaitable<RespResult<void>> stand_in_refresh_slots(std::shared_ptr<ClusterCore> core) {
  std::optional<RespError> last;
  std::vector<std::string> addresses;
  for (auto& [address, node] : core->container.node_map) addresses.push_back(address);
  for (const std::string& address : addresses) {
    auto found = core->container.connection_for_address(address);
    if (!found) continue;
    auto conn = found->conn;
    const Cmd slots = cluster_slots_command();
    auto reply = co_await aio::send_packed_command(conn, slots);
    if (!reply) {
      last = reply.error();
      continue;
    }
    const std::string host = address.substr(0, address.rfind(':'));
    auto parsed = parse_cluster_slots_reply(*reply, host);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    SlotMap map = build_slot_map(parsed->slots, core->cluster_params.read_from);
    for (const std::string& node : all_node_addresses(map)) {
      if (core->container.node_map.contains(node)) continue;
      auto made = co_await get_or_create_node_connections(node, std::nullopt, core->cluster_params,
                                                          RefreshConnectionType::Both, core->connection_options);
      if (made) put_node(*core, node, std::move(*made));
    }
    core->container.slot_map = std::move(map);
    co_return RespResult<void>{};
  }
  if (last) co_return fail(std::move(*last));
  co_return fail(RespError::described(RespErrorKind::AllConnectionsUnavailable, "No node answered"));
}

inline std::shared_ptr<ClusterRecoveries> stand_in_recoveries(std::shared_ptr<RecoveryCounts> counts) {
  auto r = std::make_shared<ClusterRecoveries>();
  r->refresh_slots = [counts](std::shared_ptr<ClusterCore> core,
                              SlotRefreshPolicy) -> asio::awaitable<RespResult<void>> {
    ++counts->slot_refreshes;
    return stand_in_refresh_slots(std::move(core));
  };
  r->refresh_connections = [counts](std::shared_ptr<ClusterCore> core, std::vector<std::string> addresses,
                                    RefreshConnectionType type,
                                    bool keep) -> asio::awaitable<std::vector<std::shared_ptr<aio::Event>>> {
    ++counts->reconnects;
    for (const auto& a : addresses) counts->reconnected.push_back(a);
    return [](std::shared_ptr<ClusterCore> core, std::vector<std::string> addresses, RefreshConnectionType type,
              bool keep) -> asio::awaitable<std::vector<std::shared_ptr<aio::Event>>> {
      for (const std::string& address : addresses) {
        auto current = core->container.remove_node(address);
        if (!keep) current.reset();
        auto made = co_await get_or_create_node_connections(address, std::move(current), core->cluster_params, type,
                                                            core->connection_options);
        if (made) put_node(*core, address, std::move(*made));
      }
      co_return std::vector<std::shared_ptr<aio::Event>>{};
    }(std::move(core), std::move(addresses), type, keep);
  };
  r->reconnect_to_initial_nodes = [counts](std::shared_ptr<ClusterCore> core) -> asio::awaitable<void> {
    ++counts->initial_reconnects;
    return [](std::shared_ptr<ClusterCore> core) -> asio::awaitable<void> {
      auto map = co_await connect_initial_nodes(core->initial_nodes, core->cluster_params, core->connection_options);
      if (!map) co_return;
      core->container = new_connections_container(SlotMap{}, std::move(*map), core->cluster_params.read_from, 0);
      auto refreshed = co_await stand_in_refresh_slots(core);
      (void)refreshed;
    }(std::move(core));
  };
  return r;
}

// A core connected to every node with the slot map read once.
inline asio::awaitable<RespResult<std::shared_ptr<ClusterCore>>> connect_core(std::vector<ServerConnectionInfo> nodes,
                                                                              ClusterParams params) {
  aio::ConnectionOptions options = cluster_connection_options(params, std::nullopt);
  auto map = co_await connect_initial_nodes(nodes, params, options);
  if (!map) co_return fail(std::move(map.error()));
  auto container = new_connections_container(SlotMap{}, std::move(*map), params.read_from, 0);
  auto core = std::make_shared<ClusterCore>(nodes, std::move(options), std::move(container), params);
  auto refreshed = co_await stand_in_refresh_slots(core);
  if (!refreshed) co_return fail(std::move(refreshed.error()));
  co_return core;
}

// A started task with its handle and the counts of its recoveries.
struct TestClient {
  ClusterConnectionHandle handle;
  std::shared_ptr<ClusterCore> core;  // also held by the task
  std::shared_ptr<RecoveryCounts> counts;
};

inline asio::awaitable<RespResult<TestClient>> start_test_client(std::vector<ServerConnectionInfo> nodes,
                                                                 ClusterParams params) {
  auto core = co_await connect_core(std::move(nodes), std::move(params));
  if (!core) co_return fail(std::move(core.error()));
  auto counts = std::make_shared<RecoveryCounts>();
  auto ex = co_await asio::this_coro::executor;
  auto handle = start_cluster_request_task(ex, ClusterContext{*core, stand_in_recoveries(counts)}, {});
  co_return TestClient{std::move(handle), std::move(*core), counts};
}

// The words as texts; literals decay, so no array lands in a coroutine frame.
template <class... Args>
std::vector<std::string> words(Args... args) {
  return std::vector<std::string>{std::string(args)...};
}

inline Cmd command_of(const std::vector<std::string>& args) {
  Cmd c = new_command(args.at(0));
  for (size_t i = 1; i < args.size(); ++i) cmd_push_arg(c, args[i]);
  return c;
}

// The command routed as the client front routes it: by its keys, else to a random node.
inline asio::awaitable<RespResult<RespValue>> send(ClusterConnectionHandle handle, std::vector<std::string> args) {
  Cmd cmd = command_of(args);
  CommandRouting routing = routing_for_command(cmd).value_or(CommandRouting{SingleNodeRouting{Random{}}});
  auto r = co_await route_command(std::move(handle), std::move(cmd), std::move(routing));
  co_return r;
}

inline std::string text_of(const RespResult<RespValue>& r) {
  if (!r) return "error: " + fmt_error(r.error());
  return fmt_value(*r);
}

}  // namespace cluster_request_test
