// The cluster connection task and its handle. Every request runs in a coroutine of its own under
// its retry rules; one coordinator runs the recoveries the requests ask for, one at a time,
// merged by strength, while new requests and retries are held. A request whose caller has gone
// is dropped before it starts and abandoned at once while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "aio/channel.hpp"
#include "aio/task.hpp"
#include "cluster_async/cluster_creation.hpp"
#include "cluster_async/cluster_messages.hpp"
#include "cluster_async/request_execution.hpp"
#include "cluster_routing.hpp"
#include "types.hpp"

namespace redis::cluster_async {

using ClusterRequestChannel = aio::BoundedChannel<ClusterMessage>;

namespace detail {
struct TaskState;
}

// A sender on the task's request channel; the task ends once the last copy is gone.
class ClusterConnectionHandle {
 public:
  ClusterConnectionHandle() = default;
  ClusterConnectionHandle(ClusterRequestChannel::Sender sender, const std::shared_ptr<detail::TaskState>& task)
      : sender_(std::move(sender)), task_(task), state_(task.get()) {}

  const ClusterRequestChannel::Sender& sender() const { return sender_; }
  const std::weak_ptr<detail::TaskState>& task_state() const { return task_; }
  // The task's state while it lives, without taking a hold on it: only on the task's thread,
  // where nothing can end the task before the caller is done with the pointer.
  detail::TaskState* live_task_state() const { return task_.expired() ? nullptr : state_; }
  explicit operator bool() const { return static_cast<bool>(sender_); }

 private:
  ClusterRequestChannel::Sender sender_;
  std::weak_ptr<detail::TaskState> task_;
  detail::TaskState* state_ = nullptr;
};

// The connection a keyed command can be sent on by its caller, on the task's thread, without
// the task: only while the task holds nothing (so the command overtakes no other) and runs no
// recovery, and the slot's node is in the node map. A failed attempt there goes back to the
// task through `route_command`'s `failed`, so that the task's retry rules judge it.
std::shared_ptr<const FoundConnection> direct_connection(const ClusterConnectionHandle& handle,
                                                         const CommandRouting& routing);
// The same for the slot's node (SpecificNode{route}).
std::shared_ptr<const FoundConnection> direct_connection(const ClusterConnectionHandle& handle, const Route& route);

// The task never changes what it is sent. A caller that already holds its command shared hands
// it on without a copy. `failed`: the caller's own first attempt (on `direct_connection`) and
// how it failed.
asio::awaitable<RespResult<RespValue>> route_command(ClusterConnectionHandle handle, std::shared_ptr<const Cmd> cmd,
                                                     CommandRouting routing,
                                                     std::optional<AttemptFailure> failed = std::nullopt);
inline asio::awaitable<RespResult<RespValue>> route_command(ClusterConnectionHandle handle, Cmd cmd,
                                                            CommandRouting routing) {
  return route_command(std::move(handle), std::make_shared<const Cmd>(std::move(cmd)), std::move(routing));
}
asio::awaitable<RespResult<ValueList>> route_pipeline(ClusterConnectionHandle handle,
                                                      std::shared_ptr<const CommandPipeline> pipeline, uint64_t offset,
                                                      uint64_t count, std::optional<SingleNodeRouting> route,
                                                      std::optional<BatchRetryFlags> flags);
inline asio::awaitable<RespResult<ValueList>> route_pipeline(ClusterConnectionHandle handle, CommandPipeline pipeline,
                                                             uint64_t offset, uint64_t count,
                                                             std::optional<SingleNodeRouting> route,
                                                             std::optional<BatchRetryFlags> flags) {
  return route_pipeline(std::move(handle), std::make_shared<const CommandPipeline>(std::move(pipeline)), offset, count,
                        std::move(route), flags);
}
asio::awaitable<RespResult<RespValue>> route_cluster_operation(ClusterConnectionHandle handle, ClusterOperation op);
// One cluster scan step: its keys and the handle to continue from.
asio::awaitable<RespResult<ScanResponse>> route_cluster_scan(ClusterConnectionHandle handle, ClusterScanArgs args);

// Starts the task on `ex` with the connection `create_cluster_connection` made. Once the last
// handle is gone and nothing is left to answer, or when a recovery is asked for after that,
// the task ends: it releases `inner` (background tasks aborted, the client uncounted) and the
// callers it still holds see their reply channel closed.
ClusterConnectionHandle start_cluster_request_task(const asio::any_io_executor& ex, ClusterConnectionInner inner,
                                                   std::shared_ptr<const ClusterRecoveries> recoveries);

// The whole creation: the connection, its task, and with sharded subscriptions the check that
// the servers are at least 7.0 (INFO SERVER, bounded by the connection timeout).
asio::awaitable<RespResult<ClusterConnectionHandle>> start_cluster_client(ClientConfig config,
                                                                          std::optional<aio::PushSender> push_sender);

// The engine version check's verdict on an INFO SERVER reply.
RespResult<void> check_sharded_engine_version(const RespValue& info_reply);

}  // namespace redis::cluster_async
