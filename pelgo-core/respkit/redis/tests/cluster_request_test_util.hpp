// A cluster request task over a real cluster for the tests of the request path, its recoveries
// counted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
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

// The topology's recoveries, counted.
inline std::shared_ptr<ClusterRecoveries> counted_recoveries(std::shared_ptr<RecoveryCounts> counts) {
  auto real = topology_recoveries();
  auto r = std::make_shared<ClusterRecoveries>();
  r->refresh_slots = [counts, real](std::shared_ptr<ClusterCore> core, SlotRefreshPolicy policy) {
    ++counts->slot_refreshes;
    return real->refresh_slots(std::move(core), policy);
  };
  r->refresh_connections = [counts, real](std::shared_ptr<ClusterCore> core, std::vector<std::string> addresses,
                                          RefreshConnectionType type, bool keep) {
    ++counts->reconnects;
    for (const auto& a : addresses) counts->reconnected.push_back(a);
    return real->refresh_connections(std::move(core), std::move(addresses), type, keep);
  };
  r->reconnect_to_initial_nodes = [counts, real](std::shared_ptr<ClusterCore> core) {
    ++counts->initial_reconnects;
    return real->reconnect_to_initial_nodes(std::move(core));
  };
  return r;
}

// A started task with its handle and the counts of its recoveries.
struct TestClient {
  ClusterConnectionHandle handle;
  std::shared_ptr<ClusterCore> core;  // also held by the task
  std::shared_ptr<RecoveryCounts> counts;
};

inline asio::awaitable<RespResult<TestClient>> start_test_client(std::vector<ServerConnectionInfo> nodes,
                                                                 ClusterParams params) {
  auto inner = co_await create_cluster_connection(std::move(nodes), std::move(params), std::nullopt);
  if (!inner) co_return fail(std::move(inner.error()));
  auto counts = std::make_shared<RecoveryCounts>();
  auto core = inner->core;
  auto ex = co_await asio::this_coro::executor;
  auto handle = start_cluster_request_task(ex, std::move(*inner), counted_recoveries(counts));
  co_return TestClient{std::move(handle), std::move(core), counts};
}

// The words as texts; literals decay, so no array lands in a coroutine frame.
template <class... Args>
std::vector<std::string> args_of(Args... args) {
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

// The caller's side of a request with the client front's deadline: none when it passed.
inline asio::awaitable<std::optional<RespResult<RespValue>>> send_within(ClusterConnectionHandle handle,
                                                                         std::vector<std::string> args,
                                                                         std::chrono::milliseconds limit) {
  auto sending = send(std::move(handle), std::move(args));
  auto r = co_await aio::with_timeout(std::move(sending), limit);
  co_return r;
}

inline asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::string text_of(const RespResult<RespValue>& r) {
  if (!r) return "error: " + fmt_error(r.error());
  return fmt_value(*r);
}

}  // namespace cluster_request_test
