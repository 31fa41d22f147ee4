// One attempt of one cluster request: finding the node connection for its route, sending on it,
// and the operations that change the cluster's parameters. Nothing here retries, sleeps or
// recovers; the request task judges what an attempt gives back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aio/notify.hpp"
#include "cluster_async/cluster_core.hpp"
#include "cluster_async/cluster_messages.hpp"
#include "cluster_async/connections_logic.hpp"
#include "cluster_retry.hpp"
#include "types.hpp"

namespace redis::cluster_async {

namespace asio = boost::asio;

// The topology's recoveries as the request path calls them.
struct ClusterRecoveries {
  // A slot refresh; succeeds at once when one runs already or, rate-limited, ran lately.
  std::function<asio::awaitable<RespResult<void>>(std::shared_ptr<ClusterCore>, SlotRefreshPolicy)> refresh_slots;
  // Starts a refresh task for each address that has none (`keep_current`: the node's current
  // connections are handed to it); the notifiers of those tasks.
  std::function<asio::awaitable<std::vector<std::shared_ptr<aio::Event>>>(
      std::shared_ptr<ClusterCore>, std::vector<std::string>, RefreshConnectionType, bool keep_current)>
      refresh_connections;
  // Rebuilds the node connections from the initial nodes and refreshes the slots.
  std::function<asio::awaitable<void>(std::shared_ptr<ClusterCore>)> reconnect_to_initial_nodes;
};

// The topology's own: the slot refresh gate, the per-node refresh tasks, the restart from the
// initial nodes.
std::shared_ptr<const ClusterRecoveries> topology_recoveries();

// Puts requests on the task's own queue, in order, to be started like any other; they are
// dropped when the task has ended.
using ClusterRequestSink = std::function<void(std::vector<PendingRequest>)>;

// What every attempt works with.
struct ClusterContext {
  std::shared_ptr<ClusterCore> core;
  std::shared_ptr<const ClusterRecoveries> recoveries;
  ClusterRequestSink queue_requests;  // none outside a task: such requests get no reply
};

using AttemptResult = std::expected<ClusterResponse, AttemptFailure>;

// The node's address and connection for a route. `cmd`, when given, is the command to be sent:
// a command not routed by key never goes to another node than the one its route names.
asio::awaitable<RespResult<FoundConnection>> get_connection(NodeRoute route, ClusterContext ctx,
                                                            std::shared_ptr<const Cmd> cmd);

asio::awaitable<AttemptResult> execute_request(ClusterRequestKind kind, ClusterContext ctx);

// The pre-step of a retry after a node answered that it is loading: a primary that is still
// connected is waited for (the retry wait); anything else leaves the node map, so the same route
// finds another connection.
asio::awaitable<void> request_pre_step(std::string address, ClusterContext ctx, ClusterRetryParams params,
                                       uint32_t retry);

// The reply of an operation; it changes the parameters new connections are opened with.
RespValue run_cluster_operation(ClusterCore& core, const ClusterOperation& op);

}  // namespace redis::cluster_async
