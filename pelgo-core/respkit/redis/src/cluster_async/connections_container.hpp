// A cluster connection's picture of its nodes: the slot map, each node's user and management
// connections, the refresh tasks running per node, and the lookups that pick a node's
// connection for a route under the read-from strategy. One thread runs a cluster, so the maps
// are plain and nothing here locks; no lookup waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "aio/multiplexed_connection.hpp"
#include "aio/notify.hpp"
#include "aio/task.hpp"
#include "client_config.hpp"
#include "cluster_client.hpp"
#include "cluster_routing.hpp"
#include "cluster_slotmap.hpp"
#include "connection_info.hpp"
#include "types.hpp"

namespace redis::cluster_async {

namespace asio = boost::asio;

struct FoundConnection;

// One opened connection of a node, with what its handshake learned. `conn` is never changed in
// place: a new connection comes in new details.
struct ConnectionDetails {
  aio::MultiplexedConnection conn;
  std::optional<asio::ip::address> ip;
  std::optional<std::string> zone;
  // `conn` and its node's address made once and shared by the requests that hold them across
  // their wait: a reference count per request instead of a copy of the whole handle.
  mutable std::shared_ptr<const FoundConnection> shared{};
};

struct NodeConnections {
  ConnectionDetails user_connection;                       // carries the client's requests
  std::optional<ConnectionDetails> management_connection;  // the cluster's own topology queries
};

// What a node adds to total_connections: 1, and 1 more with a management connection.
uint64_t connection_count(const NodeConnections& node);

enum class ConnectionKind : uint8_t { User = 0, PreferManagement = 1 };

// Keyed by the node's address text, "host:port".
using NodeMap = std::unordered_map<std::string, NodeConnections, AddressHash, AddressEqual>;
// The sum over the map, saturating.
uint64_t total_connection_count(const NodeMap& map);

// A lookup's answer: the node map's address and a handle of the connection.
struct FoundConnection {
  std::string address;
  aio::MultiplexedConnection conn;
};

class RefreshTaskState;

// Reconnecting (with the notifier its waiters wait on) or ReconnectingTooLong. Every release of
// a Reconnecting status wakes the waiters of its notifier.
class RefreshTaskStatus {
 public:
  RefreshTaskStatus(RefreshTaskStatus&& o) noexcept;
  RefreshTaskStatus& operator=(RefreshTaskStatus&& o) noexcept;
  RefreshTaskStatus(const RefreshTaskStatus&) = delete;
  RefreshTaskStatus& operator=(const RefreshTaskStatus&) = delete;
  ~RefreshTaskStatus();

  bool is_reconnecting() const { return notifier_ != nullptr; }
  // Null once ReconnectingTooLong.
  const std::shared_ptr<aio::Event>& notifier() const { return notifier_; }
  // Wakes the waiters and stops handing out the notifier; once only.
  void flag_reconnecting_too_long();

 private:
  friend class RefreshTaskState;
  explicit RefreshTaskStatus(std::shared_ptr<aio::Event> notifier) : notifier_(std::move(notifier)) {}
  void release();

  std::shared_ptr<aio::Event> notifier_;
};

// The entry of a node's running refresh task. Releasing it wakes the waiters and aborts the task
// when it has not finished.
class RefreshTaskState {
 public:
  // Starts Reconnecting with `notifier`.
  RefreshTaskState(aio::TaskHandle handle, std::shared_ptr<aio::Event> notifier);
  RefreshTaskState(RefreshTaskState&& o) noexcept;
  RefreshTaskState& operator=(RefreshTaskState&& o) noexcept;
  RefreshTaskState(const RefreshTaskState&) = delete;
  RefreshTaskState& operator=(const RefreshTaskState&) = delete;
  ~RefreshTaskState();

  // Declared first so that the handle goes before the status.
  RefreshTaskStatus status;
  aio::TaskHandle handle;
  // Why the task's last attempt failed, for callers that give up on the node meanwhile.
  std::optional<std::string> last_error;

 private:
  void release();
  bool live_ = true;
};

using RefreshTasks = std::unordered_map<std::string, RefreshTaskState, AddressHash, std::equal_to<>>;

// Releases every entry.
void clear_refresh_state(RefreshTasks& tasks);

// Built complete (adding its connections to total_connections) and replaced whole; releasing it
// subtracts the connections it then holds, wakes the waiters of its refresh tasks and aborts
// those still running. A moved-from container holds nothing.
class NodeConnectionsContainer {
 public:
  NodeConnectionsContainer(SlotMap slot_map, NodeMap node_map, ReadFrom read_from, uint64_t topology_hash);
  NodeConnectionsContainer(NodeConnectionsContainer&& o) noexcept;
  NodeConnectionsContainer& operator=(NodeConnectionsContainer&& o) noexcept;
  NodeConnectionsContainer(const NodeConnectionsContainer&) = delete;
  NodeConnectionsContainer& operator=(const NodeConnectionsContainer&) = delete;
  ~NodeConnectionsContainer();

  std::optional<FoundConnection> connection_for_route(const Route& route) const;
  // As connection_for_route, then the slot's primary.
  std::optional<FoundConnection> connection_for_route_or_primary(const Route& route) const;
  // The same choice, as the node's shared handle; null when there is none.
  std::shared_ptr<const FoundConnection> shared_connection_for_route_or_primary(const Route& route) const;
  // The replica after the range's last used one that has a connection, else the primary.
  std::optional<FoundConnection> round_robin_replica_connection(const SlotMapEntry& entry) const;
  // The next replica in `zone`; then, with include_primary, the primary when it is in `zone`;
  // else the round robin.
  std::optional<FoundConnection> zone_affinity_connection(const SlotMapEntry& entry, std::string_view zone,
                                                          bool include_primary) const;
  // The node's user connection.
  std::optional<FoundConnection> connection_for_address(std::string_view address) const;
  std::optional<std::pair<std::string, ConnectionDetails>> user_connection_details_for_address(
      std::string_view address) const;
  std::optional<NodeConnections> connection_details_for_address(std::string_view address) const;
  // Up to `amount` connections of distinct nodes chosen at random; none when the map is empty.
  std::optional<std::vector<FoundConnection>> random_connections(size_t amount, ConnectionKind kind) const;
  // The refresh notifier of the slot's primary while its refresh task is Reconnecting.
  std::shared_ptr<aio::Event> notifier_for_route(uint16_t slot) const;
  // Takes the node out, and its connections out of total_connections.
  std::optional<NodeConnections> remove_node(std::string_view address);

  SlotMap slot_map;
  // Nodes leave only through remove_node: the slot map's memos point into this map.
  NodeMap node_map;
  ReadFrom read_from;
  RefreshTasks refresh_tasks;
  uint64_t topology_hash = 0;

 private:
  // The choices above, as entries of the node map (null: none).
  const NodeMap::value_type* user_node_of(std::string_view address) const;
  const NodeMap::value_type* primary_node(const SlotMapEntry& entry) const;
  // The node's shared handle, made again when missing or made for another address.
  static const std::shared_ptr<const FoundConnection>& shared_of(const NodeMap::value_type& node);
  const NodeMap::value_type* node_for_route(const Route& route) const;
  const NodeMap::value_type* node_for_route_or_primary(const Route& route) const;
  const NodeMap::value_type* round_robin_replica_node(const SlotMapEntry& entry) const;
  const NodeMap::value_type* zone_affinity_node(const SlotMapEntry& entry, std::string_view zone,
                                                bool include_primary) const;
  void release();

  // Changes whenever a node map entry may have gone, which voids every memo written before.
  uint64_t node_epoch_;
};

NodeConnectionsContainer new_connections_container(SlotMap slot_map, NodeMap node_map, ReadFrom read_from,
                                                   uint64_t topology_hash);

// The connection info of a node address text (split at its last colon, the host's brackets
// dropped) with the cluster's TLS and settings; InvalidClientConfig "Invalid node string".
RespResult<ServerConnectionInfo> parse_node_address(std::string_view node, const ClusterParams& params);

}  // namespace redis::cluster_async
