// A non-atomic cluster batch: split by node, each node's share run as a request of its own on
// the task's queue, the replies put back in command order, and the entries that failed with
// MOVED, ASK, a lost connection or (when the batch allows it) a transient error sent again in
// further passes. The caller gets one reply per command; a node's failure becomes error replies
// at that node's places only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "cluster_async/cluster_messages.hpp"
#include "cluster_async/request_execution.hpp"
#include "cluster_async/request_task.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace redis::cluster_async {

// One attempt of a split batch. With a route, every command goes to that route's node.
asio::awaitable<AttemptResult> execute_split_pipeline(std::optional<NodeRoute> route,
                                                      std::shared_ptr<const CommandPipeline> pipeline,
                                                      ClusterContext ctx, BatchRetryFlags flags);

// A batch without a single-node route of the caller's: a transaction goes to the node of its
// keys' slot, a pipeline is split by the task.
asio::awaitable<RespResult<ValueList>> route_for_pipeline(ClusterConnectionHandle handle,
                                                          std::shared_ptr<const CommandPipeline> pipeline,
                                                          uint64_t offset, uint64_t count,
                                                          std::optional<BatchRetryFlags> flags);

}  // namespace redis::cluster_async
