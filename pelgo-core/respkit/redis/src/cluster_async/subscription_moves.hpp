// With RESP3 a cluster's channels live on the user connections of the primaries that serve their
// slots. After slots moved, the records follow: channels whose node no longer serves their slot
// go back to the unassigned ones, unassigned channels go to the slot's primary, and every node
// whose record changed is connected anew so that its new user connection subscribes its set.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cluster_async/cluster_core.hpp"

namespace redis::cluster_async {

// Nothing under RESP2 (its subscriptions cannot share a connection with requests).
asio::awaitable<void> refresh_moved_subscription_nodes(std::shared_ptr<ClusterCore> core);

}  // namespace redis::cluster_async
