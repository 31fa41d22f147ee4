// Learning the topology again: random nodes vote with their CLUSTER SLOTS answers, the agreed
// view becomes a new container that keeps the connections still working, and one gate lets a
// single refresh run at a time per cluster, rate-limited on request and retried with backoff.
// Also the periodic check that notices topology changes nobody asked about, and the restart
// from the initial nodes when every connection is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cluster_async/cluster_core.hpp"
#include "cluster_retry.hpp"
#include "cluster_topology.hpp"

namespace redis::cluster_async {

inline constexpr std::chrono::milliseconds SLOT_REFRESH_BASE_DELAY{500};

struct RandomNodesTopology {
  RespResult<AcceptedTopology> topology;
  std::vector<std::string> reconnect_candidates;  // filled with an error as well
};

// CLUSTER SLOTS on one node, bounded by `timeout`: a node that does not answer in time gives an
// I/O error of the timed-out kind, which makes it no reconnect candidate.
asio::awaitable<SlotsQueryResult> query_node_slots(std::string address, aio::MultiplexedConnection conn,
                                                   std::chrono::nanoseconds timeout);

// Asks up to `nodes_to_query` random nodes at once (their management connections when they
// have one) and votes over their answers; AllConnectionsUnavailable "No available connections
// to refresh slots from" when the node map is empty.
asio::awaitable<RandomNodesTopology> topology_from_random_nodes(std::shared_ptr<ClusterCore> core,
                                                                size_t nodes_to_query, uint32_t refresh_attempt);

// The connections stored under the socket address's text ("ip:port", "[ipv6]:port").
std::optional<NodeConnections> existing_connection_for_node(const ClusterCore& core,
                                                            const asio::ip::tcp::endpoint& socket_address);

// One attempt: the vote over up to SLOT_REFRESH_MAX_NODES nodes, then a new container for the
// agreed view, built node by node (healthy connections reused) and swapped in whole. Only the
// vote's error fails it; nothing changes then.
asio::awaitable<RespResult<void>> refresh_slots(std::shared_ptr<ClusterCore> core, uint32_t refresh_attempt);

// The one entry of slot refreshes. A call while another runs succeeds at once; RateLimited skips
// the refresh (with success) while the last attempt is more recent than the jittered wait.
// Up to SLOT_REFRESH_RETRIES retries, 500, 750, 1125 ms apart (times 0.8 to 1.2), none after
// AllConnectionsUnavailable. The gate is free again on every way out, cancellation included;
// the subscriptions then follow their slots.
asio::awaitable<RespResult<void>> slot_refresh_with_backoff(std::shared_ptr<ClusterCore> core,
                                                            SlotRefreshPolicy policy);

// Reconnects the initial nodes, merges them into the node map, then refreshes the slots without
// the rate limit. Reports nothing: failures are logged at Warn.
asio::awaitable<void> recover_from_initial_nodes(std::shared_ptr<ClusterCore> core);

// Asks max(1, floor(log2 n)) of the n nodes. True when their view differs from the container's
// (a slot refresh under `policy` has then run), false otherwise (nodes whose query failed at the
// connection get their management connection rebuilt); the refresh's error.
asio::awaitable<RespResult<bool>> check_for_topology_diff(std::shared_ptr<ClusterCore> core, SlotRefreshPolicy policy);

// The number of nodes the topology check asks in a cluster of `node_count`.
size_t topology_check_node_count(size_t node_count);

// A rate-limited check after every `interval`; never ends by itself.
asio::awaitable<void> periodic_topology_check_task(std::shared_ptr<ClusterCore> core,
                                                   std::chrono::nanoseconds interval);

}  // namespace redis::cluster_async
