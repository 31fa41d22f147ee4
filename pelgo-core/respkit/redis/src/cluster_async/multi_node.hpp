// A command for all nodes, all primaries or several slots: one ordinary request per node (per
// slot group) put on the task's own queue, each retried and redirected on its own, and their
// replies combined as the command's policy asks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster_async/cluster_messages.hpp"
#include "cluster_async/request_execution.hpp"
#include "cluster_routing.hpp"
#include "types.hpp"

namespace redis::cluster_async {

// The connections a fan-out command reaches: each node's address and user connection, in the
// order its replies are combined. A node of the slot map without a connection fails it (but
// under AnySucceeded), so that no sum or OK leaves a node out.
RespResult<std::vector<FoundConnection>> fan_out_connections(const NodeConnectionsContainer& container,
                                                             const MultiNode& multi);

// The connection of one slot group: its route's node, else the slot's primary.
RespResult<FoundConnection> slot_group_connection(const NodeConnectionsContainer& container, const SlotGroup& group);

// One request for a node on the task's queue: the reply comes back on the receiver.
struct QueuedNodeRequest {
  std::optional<std::string> address;
  ClusterReplyReceiver receiver;
};

// A request sent straight to a node's connection, and its way back.
std::pair<PendingRequest, ClusterReplyReceiver> node_request(ClusterRequestKind kind, uint32_t retry = 0);

// A reply that did not come: the request was dropped before it answered.
RespError dropped_receiver_error();

// One attempt of a multi-node command; a failure has the target FanOut.
asio::awaitable<AttemptResult> execute_on_multiple_nodes(std::shared_ptr<const Cmd> cmd, MultiNode multi,
                                                         ClusterContext ctx);

}  // namespace redis::cluster_async
