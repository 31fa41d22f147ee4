// What travels between a cluster client's callers and its connection task: the request kinds
// with their routes, the cluster operations, the replies, and the message that carries one
// request with its way back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "aio/multiplexed_connection.hpp"
#include "aio/oneshot.hpp"
#include "cluster_async/pipeline_routing.hpp"
#include "cluster_retry.hpp"
#include "cluster_routing.hpp"
#include "cmd.hpp"
#include "commands/cluster_scan.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace redis::cluster_async {

inline constexpr size_t CLUSTER_REQUEST_CHANNEL_CAPACITY = 100;

struct NodeRoute;

// The single-node target of a request inside the task.
struct RandomNode {};
struct SpecificNodeRoute {
  Route route;
};
struct ByAddressRoute {
  std::string address;  // "host:port"
};
// A node's connection picked by the task itself: no lookup.
struct ConnectionRoute {
  std::string address;
  aio::MultiplexedConnection conn;
};
// The retry after a MOVED or ASK; `previous` is the route it replaced.
struct RedirectRoute {
  Redirect redirect;
  std::unique_ptr<NodeRoute> previous;
};

struct NodeRoute {
  std::variant<RandomNode, SpecificNodeRoute, ByAddressRoute, ConnectionRoute, RedirectRoute> v;
};

NodeRoute clone_node_route(const NodeRoute& route);
NodeRoute convert_single_node_route(SingleNodeRouting routing);

struct CommandRequest {
  std::variant<NodeRoute, MultiNode> routing;
  std::shared_ptr<const Cmd> cmd;
};
struct PipelineRequest {
  std::optional<NodeRoute> route;  // none: the task decides
  std::shared_ptr<const CommandPipeline> pipeline;
  uint64_t offset = 0;
  uint64_t count = 0;
  BatchRetryFlags flags;
  bool sub_pipeline = false;  // one node's share of a split batch: sent whole, never split again
};

struct UpdatePassword {
  std::optional<std::string> password;
};
struct UpdateDatabase {
  int64_t database = 0;
};
struct UpdateClientName {
  std::optional<std::string> client_name;
};
struct GetUsername {};
using ClusterOperation = std::variant<UpdatePassword, UpdateDatabase, UpdateClientName, GetUsername>;

struct OperationRequest {
  ClusterOperation operation;
};

// One step of a cluster-wide SCAN.
struct ClusterScanRequest {
  ClusterScanArgs args;
};

using ClusterRequestKind = std::variant<CommandRequest, PipelineRequest, ClusterScanRequest, OperationRequest>;

ClusterRequestKind clone_request_kind(const ClusterRequestKind& kind);

// Puts the redirect on the kind's route (a pipeline without one gets Random beneath it).
// Multi-node commands and operations are never redirected: false, nothing changed.
bool set_command_redirect(ClusterRequestKind& kind, Redirect redirect);
// Takes the latest redirect off the route, and turns a fixed connection back into its address.
void clear_command_redirect(ClusterRequestKind& kind);

struct SingleResponse {
  RespValue value;
};
struct MultipleResponse {
  ValueList values;
};
// A scan step's keys and the handle to continue from.
struct ScanResponse {
  ScanStateHandle next;
  ValueList keys;
};
using ClusterResponse = std::variant<SingleResponse, MultipleResponse, ScanResponse>;

using ClusterResult = RespResult<ClusterResponse>;
using ClusterReplySender = aio::OneShotSender<ClusterResult>;
using ClusterReplyReceiver = aio::OneShotReceiver<ClusterResult>;

// A failed attempt: where it went, and why.
struct AttemptFailure {
  RequestTarget target;
  RespError error;
};

// `failed`: the caller already made the first attempt itself, and the task begins with the
// retry decision on how it failed.
struct ClusterMessage {
  ClusterRequestKind request;
  ClusterReplySender reply;
  std::optional<AttemptFailure> failed;
};

// One request inside the task: what is asked, the way back, the retries granted so far, and
// the failure of an attempt made before the task had it.
struct PendingRequest {
  ClusterRequestKind kind;
  ClusterReplySender sender;
  uint32_t retry = 0;
  std::optional<AttemptFailure> failed;
};

}  // namespace redis::cluster_async
