// The shared state of one cluster connection: its initial nodes, the options every node
// connection is opened with, the slot refresh gate, the connections container, the cluster's
// parameters and where its pub/sub channels live. Shared (std::shared_ptr) by the connection
// task, the background tasks and running refreshes; the last holder releases it. One thread
// runs a cluster, so nothing here locks: readers copy what they need and nobody holds a
// reference into the core across a wait; a new container replaces the old one whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aio/connection_options.hpp"
#include "aio/deadline.hpp"
#include "aio/disconnect_notifier.hpp"
#include "aio/multiplexed_connection.hpp"
#include "cluster_async/connections_container.hpp"
#include "cluster_client.hpp"
#include "connection_info.hpp"

namespace redis::cluster_async {

// Every user connection of a cluster holds a clone; all share one notification.
using ClusterDisconnectNotifier = aio::SharedDisconnectNotifier;

// The gate of slot refreshes.
struct SlotRefreshState {
  std::optional<aio::Clock::time_point> last_refresh;  // start of the last attempt
  SlotRefreshRateLimit rate_limit;
  bool in_progress = false;
};

using SubscriptionsByAddress = std::unordered_map<std::string, SubscriptionMap, AddressHash, std::equal_to<>>;

// Released in the reverse order of the fields: the channel records, the parameters, then the
// container (its connections leave total_connections, its refresh tasks are aborted), and only
// then the options with the push sender and the disconnect notifier.
struct ClusterCore {
  ClusterCore(std::vector<ServerConnectionInfo> initial_nodes, aio::ConnectionOptions connection_options,
              NodeConnectionsContainer container, ClusterParams cluster_params);
  ClusterCore(const ClusterCore&) = delete;
  ClusterCore& operator=(const ClusterCore&) = delete;

  const std::vector<ServerConnectionInfo> initial_nodes;
  const aio::ConnectionOptions connection_options;
  SlotRefreshState slot_refresh_state;
  NodeConnectionsContainer container;
  ClusterParams cluster_params;
  SubscriptionsByAddress subscriptions_by_address;
  SubscriptionMap unassigned_subscriptions;  // not yet placed on a node
};

// A copy of the parameters, which later changes (password, client name, database) leave alone.
ClusterParams read_cluster_params(const ClusterCore& core);

// The parameters a connection of the node at `address` is opened with: the channels recorded
// for that address in place of the configured subscriptions (none when nothing is recorded).
ClusterParams params_for_node(const ClusterCore& core, std::string_view address);

// The options of every node connection of a cluster: its connection timeout, the client's push
// sender, a new ClusterDisconnectNotifier, the reconnect strategy (the default backoff when the
// parameters give none) and zone discovery under the zone strategies.
aio::ConnectionOptions cluster_connection_options(const ClusterParams& params,
                                                  std::optional<aio::PushSender> push_sender);

}  // namespace redis::cluster_async
