// Nodes are reconnected in the background, one refresh task per address: while it runs, the
// node map has no entry for the address and the container's refresh-task map has one. Callers
// get the task's notifier, woken once its first attempt has ended. The connection checker finds
// closed and missing connections and hands them to these tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aio/notify.hpp"
#include "cluster_async/cluster_core.hpp"
#include "cluster_async/connections_logic.hpp"

namespace redis::cluster_async {

using RefreshNotifiers = std::vector<std::shared_ptr<aio::Event>>;

// Starts a refresh task for every address (each once) that has none yet, taking its entry out
// of the node map (closed unless `reuse_current_connections` hands it to the task). Never
// suspends. The notifiers of the new tasks and of those still Reconnecting, in address order.
asio::awaitable<RefreshNotifiers> trigger_refresh_connection_tasks(std::shared_ptr<ClusterCore> core,
                                                                   std::vector<std::string> addresses,
                                                                   RefreshConnectionType refresh_type,
                                                                   bool reuse_current_connections);

// The trigger, then a wait until every notifier it returned has been woken.
asio::awaitable<void> refresh_and_update_connections(std::shared_ptr<ClusterCore> core,
                                                     std::vector<std::string> addresses,
                                                     RefreshConnectionType refresh_type,
                                                     bool reuse_current_connections);

// Drops node-map entries the slot map does not name and hands closed or missing user
// connections to refresh tasks; sends nothing.
asio::awaitable<void> check_node_connections(std::shared_ptr<ClusterCore> core);

// A pass after every `interval`, or as soon as a user connection of the cluster reports its end.
// Never ends by itself.
asio::awaitable<void> cluster_connection_checker_task(std::shared_ptr<ClusterCore> core,
                                                      std::chrono::nanoseconds interval);

}  // namespace redis::cluster_async
