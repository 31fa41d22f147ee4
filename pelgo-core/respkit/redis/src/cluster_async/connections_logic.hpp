// Opening a cluster node's connections and keeping them: the user connection (PING, READONLY
// under the replica strategies) and the management connection (named for the cluster's own
// queries), health checks that keep what still answers, and the connect of the initial nodes.
// Everything runs inside the caller's task; each operation makes one attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "aio/connection_options.hpp"
#include "aio/multiplexed_connection.hpp"
#include "cluster_async/connections_container.hpp"
#include "cluster_client.hpp"
#include "connection_info.hpp"
#include "types.hpp"

namespace redis::cluster_async {

inline constexpr std::string_view MANAGEMENT_CONNECTION_NAME = "pelgo_management_connection";

enum class RefreshConnectionType : uint8_t { UserOnly = 0, ManagementOnly = 1, Both = 2 };

struct NodeConnectSucceeded {
  NodeConnections node;
};
// The node works without a management connection; `error` says why it has none.
struct NodeConnectManagementFailed {
  NodeConnections node;
  RespError error;
};
struct NodeConnectFailed {
  RespError error;
};
using NodeConnectOutcome = std::variant<NodeConnectSucceeded, NodeConnectManagementFailed, NodeConnectFailed>;

// A freshly opened connection before it is set up for its role.
struct OpenedNodeConnection {
  aio::MultiplexedConnection connection;
  std::optional<std::string> zone;
  std::optional<asio::ip::address> ip;
};

// What connect_both_connections does once both opens have ended.
enum class BothConnectionsStep : uint8_t {
  SetUpBoth,              // both opened: set up the user one, then the management one
  UserWithoutManagement,  // only the user one opened
  ManagementAsUser,       // only the management one opened: it carries the requests
  FailUser,               // only the management one opened, but it lacks the subscriptions
  FailBoth,
};
// The management connection restores no subscription, so it stands in for a failed user
// connection only when there is none to restore.
BothConnectionsStep choose_both_connections_step(bool user_opened, bool management_opened, bool has_subscriptions);

// True when the parameters name at least one channel to restore.
bool has_subscriptions(const ClusterParams& params);

// PING bounded by `timeout` (IoError "Operation timed out"); any reply that reads as text will do.
asio::awaitable<RespResult<void>> ping_with_timeout(aio::MultiplexedConnection connection,
                                                    std::chrono::nanoseconds timeout);
// PING, then READONLY under every strategy but Primary; both bounded by the connection timeout.
asio::awaitable<RespResult<void>> set_up_user_connection(aio::MultiplexedConnection connection, ClusterParams params);
// CLIENT SETNAME "pelgo_management_connection", bounded by `timeout`.
asio::awaitable<RespResult<void>> set_up_management_connection(aio::MultiplexedConnection connection,
                                                               std::chrono::nanoseconds timeout);

// A management connection restores no subscriptions and gets no disconnect notifier.
asio::awaitable<RespResult<OpenedNodeConnection>> create_node_connection(
    std::string address, ClusterParams params, aio::ConnectionOptions options,
    std::optional<asio::ip::tcp::endpoint> socket_address, bool is_management);

// Opens both connections at once and decides by choose_both_connections_step.
asio::awaitable<NodeConnectOutcome> connect_both_connections(std::string address, ClusterParams params,
                                                             aio::ConnectionOptions options,
                                                             std::optional<asio::ip::tcp::endpoint> socket_address);

// Makes the connections `refresh_type` names; the ones of `previous` not replaced are kept.
asio::awaitable<NodeConnectOutcome> connect_node(std::string address, ClusterParams params,
                                                 std::optional<asio::ip::tcp::endpoint> socket_address,
                                                 RefreshConnectionType refresh_type,
                                                 std::optional<NodeConnections> previous,
                                                 aio::ConnectionOptions options);

// Logs the Warn event and gives the node with `user` and no management connection.
NodeConnectOutcome warn_management_connection_failed(std::string_view address, ConnectionDetails user, RespError error);

// True when the connection does not answer PING within `timeout`; `kind` is "user" or
// "management".
asio::awaitable<bool> check_connection_health(aio::MultiplexedConnection connection, std::chrono::nanoseconds timeout,
                                              std::string kind, std::string address);

// The node's connections: `current` unchanged when the ones `refresh_type` names answer PING,
// else the unhealthy ones made anew; a node from scratch without `current`. An error only
// when no user connection could be made.
asio::awaitable<RespResult<NodeConnections>> get_or_create_node_connections(std::string address,
                                                                            std::optional<NodeConnections> current,
                                                                            ClusterParams params,
                                                                            RefreshConnectionType refresh_type,
                                                                            aio::ConnectionOptions options);

// Every address every initial node resolves to, connected at once (both connections each, no
// subscriptions); keyed by the IP address reached and port, or by the address text when the
// name did not resolve. IoError "Failed to create initial connections" when none connected.
asio::awaitable<RespResult<NodeMap>> connect_initial_nodes(std::vector<ServerConnectionInfo> initial_nodes,
                                                           ClusterParams params, aio::ConnectionOptions options);

// "ip:port", "[ipv6]:port": the key of a node reached through a resolved address.
std::string socket_address_text(const asio::ip::tcp::endpoint& ep);

// One line per node: "key\n", or "key - ip\n" when its user connection reached an IP address.
std::string display_node_map(const NodeMap& map);

}  // namespace redis::cluster_async
