// Creating a cluster connection: the parameters from the client settings, the initial nodes
// connected, the core with its first slot refresh, and the two background tasks (periodic
// topology check, connection checker). The request path takes the result over.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "client_config.hpp"
#include "cluster_async/cluster_core.hpp"
#include "cluster_client.hpp"
#include "connection_info.hpp"

namespace redis::cluster_async {

// The background tasks of one cluster client and its place in total_clients: releasing it
// aborts the tasks still running and lowers total_clients, once. Move-only.
class ClusterClientTasks {
 public:
  ClusterClientTasks() = default;
  ClusterClientTasks(std::optional<aio::TaskHandle> periodic_checks_task,
                     std::optional<aio::TaskHandle> connection_check_task);
  ClusterClientTasks(ClusterClientTasks&& o) noexcept;
  ClusterClientTasks& operator=(ClusterClientTasks&& o) noexcept;
  ClusterClientTasks(const ClusterClientTasks&) = delete;
  ClusterClientTasks& operator=(const ClusterClientTasks&) = delete;
  ~ClusterClientTasks() { release(); }

  const std::optional<aio::TaskHandle>& periodic_checks_task() const { return periodic_checks_task_; }
  const std::optional<aio::TaskHandle>& connection_check_task() const { return connection_check_task_; }
  void release();

 private:
  std::optional<aio::TaskHandle> periodic_checks_task_;
  std::optional<aio::TaskHandle> connection_check_task_;
  bool counted_ = false;
};

// The cluster connection task's own state. Released, the tasks go first (aborted, the client
// uncounted), then the core, whose last holder releases the container and its connections:
// further fields belong before `tasks`.
struct ClusterConnectionInner {
  std::shared_ptr<ClusterCore> core;
  ClusterClientTasks tasks;
};

// Releases it now, in the order above.
void drop_cluster_inner(ClusterConnectionInner& inner);

// The initial nodes and parameters of the settings: TLS mode none when not given, the reconnect
// backoff of the settings or the default one, the periodic check of the settings (60 s by
// default, none when Disabled; InvalidClientConfig for a Manual interval of 0), the connection
// checker every 3 s, fixed rate limit and retry parameters; build_cluster_params' checks.
RespResult<ClusterSetup> cluster_setup_from_config(const ClientConfig& config);

// Connects the initial nodes, builds the core, refreshes the slots (not rate-limited), starts
// the background tasks on the caller's executor and counts one more client. On error nothing is
// left behind once the returned error is dropped.
asio::awaitable<RespResult<ClusterConnectionInner>> create_cluster_connection(
    std::vector<ServerConnectionInfo> initial_nodes, ClusterParams params, std::optional<aio::PushSender> push_sender);

// cluster_setup_from_config, then create_cluster_connection.
asio::awaitable<RespResult<ClusterConnectionInner>> create_cluster_client(ClientConfig config,
                                                                          std::optional<aio::PushSender> push_sender);

}  // namespace redis::cluster_async
