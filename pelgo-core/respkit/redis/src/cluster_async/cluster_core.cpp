/*
 * Builds the state shared by a cluster connection and derives from it what a single node is opened
 * with. The connection options are made first and handed to the core, which keeps them constant,
 * while per-node parameters are copied out on request with that node's own channels filled in.
 */
#include "cluster_async/cluster_core.hpp"

#include <memory>
#include <utility>

namespace redis::cluster_async {

// Members initialise in declaration order, so the rate limit is read before params is moved from,
// and the subscriptions come from the cluster_params member, already filled by then.
ClusterCore::ClusterCore(std::vector<ServerConnectionInfo> nodes, aio::ConnectionOptions options,
                         NodeConnectionsContainer built, ClusterParams params)
    : initial_nodes(std::move(nodes)),
      connection_options(std::move(options)),
      slot_refresh_state{std::nullopt, params.slot_refresh_rate_limit, false},
      container(std::move(built)),
      cluster_params(std::move(params)),
      unassigned_subscriptions(cluster_params.subscriptions.value_or(SubscriptionMap{})) {}

ClusterParams read_cluster_params(const ClusterCore& core) { return core.cluster_params; }

ClusterParams params_for_node(const ClusterCore& core, std::string_view address) {
  ClusterParams params = read_cluster_params(core);
  auto it = core.subscriptions_by_address.find(address);
  // The copy still carries the whole configured subscription set, so it is cleared for an address
  // without a record.
  if (it == core.subscriptions_by_address.end())
    params.subscriptions.reset();
  else
    params.subscriptions = it->second;
  return params;
}

aio::ConnectionOptions cluster_connection_options(const ClusterParams& params,
                                                  std::optional<aio::PushSender> push_sender) {
  aio::ConnectionOptions options;
  options.connection_timeout = params.connection_timeout;
  options.push_sender = std::move(push_sender);
  options.disconnect_notifier = std::make_unique<ClusterDisconnectNotifier>();
  // RetryStrategy's defaults are the default reconnect backoff.
  options.retry_strategy = params.reconnect_retry_strategy.value_or(RetryStrategy{});
  options.discover_az = is_zone_strategy(params.read_from.kind);
  return options;
}

}  // namespace redis::cluster_async
