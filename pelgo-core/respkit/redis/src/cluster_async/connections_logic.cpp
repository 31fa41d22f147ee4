/*
 * Opens, sets up, checks and replaces the user and management connections of cluster nodes. A
 * connection is opened first, then set up with its first commands, and only then put into a node's
 * details. Refreshes come in through get_or_create_node_connections, which pings what the node has
 * and hands connect_node just the part to remake; start-up comes in through connect_initial_nodes,
 * which connects to the resolved addresses concurrently and builds the first node map. A node
 * without a management connection still counts as usable, while one without a user connection is a
 * failure. The functions share no state: each coroutine owns copies of its parameters.
 */
#include "cluster_async/connections_logic.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "aio/child_tasks.hpp"
#include "aio/connection.hpp"
#include "aio/task.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cmd.hpp"
#include "reply_conversions.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;
using std::chrono::nanoseconds;

RespError operation_timed_out() { return RespError::described(RespErrorKind::IoError, "Operation timed out"); }

// The result of `op`, or "Operation timed out" when `timeout` passes first.
template <class T>
asio::awaitable<RespResult<T>> within(asio::awaitable<RespResult<T>> op, nanoseconds timeout) {
  // Two layers of result: the outer one is empty when the time ran out, the inner one is the
  // operation's own. An error from `op` therefore passes through unchanged and is not mistaken for
  // a timeout.
  auto r = co_await aio::with_timeout(std::move(op), timeout);
  if (!r) co_return fail(operation_timed_out());
  co_return std::move(*r);
}

// `shared` is left null, so the shared handle is made afresh for this connection and none made for
// an earlier one is carried over.
ConnectionDetails details_of(OpenedNodeConnection opened) {
  return ConnectionDetails{std::move(opened.connection), opened.ip, std::move(opened.zone)};
}

std::string quoted(std::string_view text) {
  std::string out;
  quote_text(out, text);
  return out;
}

// A failed management connection is not an error here: the node is returned with its user
// connection alone, and the error is dropped because warn_management_connection_failed has already
// logged it. Only NodeConnectFailed becomes an error.
RespResult<NodeConnections> node_or_error(NodeConnectOutcome outcome) {
  if (auto* ok = std::get_if<NodeConnectSucceeded>(&outcome)) return std::move(ok->node);
  if (auto* partial = std::get_if<NodeConnectManagementFailed>(&outcome)) return std::move(partial->node);
  return fail(std::move(std::get<NodeConnectFailed>(outcome).error));
}

}  // namespace

// Decides from the two open results alone, before any set-up command is sent. The management
// connection may stand in for the user one only when there are no subscriptions, because it was
// opened without them: (false, true, true) gives FailUser, (false, true, false) gives
// ManagementAsUser.
BothConnectionsStep choose_both_connections_step(bool user_opened, bool management_opened, bool has_subscriptions) {
  if (user_opened && management_opened) return BothConnectionsStep::SetUpBoth;
  if (user_opened) return BothConnectionsStep::UserWithoutManagement;
  if (management_opened)
    return has_subscriptions ? BothConnectionsStep::FailUser : BothConnectionsStep::ManagementAsUser;
  return BothConnectionsStep::FailBoth;
}

bool has_subscriptions(const ClusterParams& params) {
  // Kinds listed with no channels count as no subscriptions, so a map holding one kind and an
  // empty channel set gives false, just like a missing map.
  if (!params.subscriptions) return false;
  return std::any_of(params.subscriptions->begin(), params.subscriptions->end(),
                     [](const auto& kind_and_channels) { return !kind_and_channels.second.empty(); });
}

// ---- set-up of one connection ----

asio::awaitable<RespResult<void>> ping_with_timeout(aio::MultiplexedConnection connection, nanoseconds timeout) {
  // Serves both as the first step of user set-up and as the health check. The timeout covers the
  // wait for the reply.
  const Cmd ping = new_command("PING");
  auto send = aio::send_packed_command(connection, ping);
  auto reply = co_await within(std::move(send), timeout);
  if (!reply) co_return fail(std::move(reply.error()));
  // The reply only has to convert to text; its content is not compared with anything. A reply that
  // does not convert fails the ping.
  auto text = value_to_string(std::move(*reply));
  if (!text) co_return fail(std::move(text.error()));
  co_return RespResult<void>{};
}

asio::awaitable<RespResult<void>> set_up_user_connection(aio::MultiplexedConnection connection, ClusterParams params) {
  // The ping comes first, so a connection that does not answer fails here whatever the read
  // strategy is.
  auto pinged = co_await ping_with_timeout(connection, params.connection_timeout);
  if (!pinged) co_return pinged;
  // With the Primary strategy no reads are meant for replicas, so READONLY is not needed. With the
  // others a replica would answer reads with a redirect to its primary until it has received
  // READONLY on this connection.
  if (params.read_from.kind == ReadFromKind::Primary) co_return RespResult<void>{};
  // Sent to primaries too: a node's role may change while the connection stays.
  const Cmd readonly = new_command("READONLY");
  auto query = aio::query_command(connection, readonly);
  auto r = co_await within(std::move(query), params.connection_timeout);
  co_return r;
}

asio::awaitable<RespResult<void>> set_up_management_connection(aio::MultiplexedConnection connection,
                                                               nanoseconds timeout) {
  // Names the connection on the server, so it can be told from user connections in the server's
  // client list. The reply also shows that the connection works, which is why no ping is sent
  // before it.
  Cmd setname = new_command("CLIENT");
  cmd_push_arg(setname, "SETNAME");
  cmd_push_arg(setname, MANAGEMENT_CONNECTION_NAME);
  auto query = aio::query_command(connection, setname);
  auto r = co_await within(std::move(query), timeout);
  co_return r;
}

asio::awaitable<RespResult<OpenedNodeConnection>> create_node_connection(
    std::string address, ClusterParams params, aio::ConnectionOptions options,
    std::optional<asio::ip::tcp::endpoint> socket_address, bool is_management) {
  // `params` and `options` are this coroutine's own copies, so clearing fields here does not touch
  // the user connection opened beside it. Without subscriptions the management connection is not
  // subscribed to the same channels a second time.
  if (is_management) {
    params.subscriptions.reset();
    options.disconnect_notifier.reset();
  }
  auto info = parse_node_address(address, params);
  if (!info) co_return fail(std::move(info.error()));
  auto opened = co_await aio::connect_server_with_timeout(
      std::move(*info), params.response_timeout, params.connection_timeout, socket_address, std::move(options));
  if (!opened) co_return fail(std::move(opened.error()));
  // Copied out before the return statement moves the connection, since the zone is a member of
  // that connection. `ip` belongs to `opened` itself and can still be read after the move.
  std::optional<std::string> zone = opened->connection.availability_zone;
  co_return OpenedNodeConnection{std::move(opened->connection), std::move(zone), opened->ip};
}

NodeConnectOutcome warn_management_connection_failed(std::string_view address, ConnectionDetails user,
                                                     RespError error) {
  // The error is formatted for the log before it is moved into the outcome. The returned node has
  // no management connection, which a later check that covers management treats as unhealthy and
  // tries to remake.
  log_event(Level::Warn, LOGIC_TARGET, "Failed to create management connection for node `{}`. Error: `{}`",
            quoted(address), fmt_error(error));
  return NodeConnectManagementFailed{NodeConnections{std::move(user), std::nullopt}, std::move(error)};
}

// ---- a node's two connections ----

asio::awaitable<NodeConnectOutcome> connect_both_connections(std::string address, ClusterParams params,
                                                             aio::ConnectionOptions options,
                                                             std::optional<asio::ip::tcp::endpoint> socket_address) {
  aio::ConnectionOptions user_options = options;  // shares the push channel, clones the notifier
  std::vector<asio::awaitable<RespResult<OpenedNodeConnection>>> opens;
  // `address` and `params` are copied into both opens because they are needed again below, for the
  // set-up and the error text. The results are read by position, so the user open must stay first
  // and the management open second.
  opens.push_back(create_node_connection(address, params, std::move(user_options), socket_address, false));
  opens.push_back(create_node_connection(address, params, std::move(options), socket_address, true));
  auto opened = co_await aio::join_all(std::move(opens));
  RespResult<OpenedNodeConnection>& user = opened[0];
  RespResult<OpenedNodeConnection>& management = opened[1];

  switch (choose_both_connections_step(user.has_value(), management.has_value(), has_subscriptions(params))) {
    case BothConnectionsStep::SetUpBoth: {
      // The set-ups run one after the other, user first: if the user set-up fails the whole node
      // fails, and the management set-up is not even tried.
      auto user_set_up = co_await set_up_user_connection(user->connection, params);
      if (!user_set_up) co_return NodeConnectFailed{std::move(user_set_up.error())};
      auto management_set_up = co_await set_up_management_connection(management->connection, params.connection_timeout);
      // The user connection is ready at this point, so a failed SETNAME costs only the management
      // connection.
      if (!management_set_up)
        co_return warn_management_connection_failed(address, details_of(std::move(*user)),
                                                    std::move(management_set_up.error()));
      co_return NodeConnectSucceeded{NodeConnections{details_of(std::move(*user)), details_of(std::move(*management))}};
    }
    case BothConnectionsStep::UserWithoutManagement: {
      auto user_set_up = co_await set_up_user_connection(user->connection, params);
      if (!user_set_up) co_return NodeConnectFailed{std::move(user_set_up.error())};
      co_return warn_management_connection_failed(address, details_of(std::move(*user)), std::move(management.error()));
    }
    case BothConnectionsStep::ManagementAsUser: {
      // Opened without disconnect notifier: the connection checker does not hear of its end.
      auto user_set_up = co_await set_up_user_connection(management->connection, params);
      if (!user_set_up) co_return NodeConnectFailed{std::move(user_set_up.error())};
      co_return warn_management_connection_failed(address, details_of(std::move(*management)), std::move(user.error()));
    }
    // The management connection did open but is dropped with `opened`; using it would give a node
    // that silently lacks the subscriptions.
    case BothConnectionsStep::FailUser:
      co_return NodeConnectFailed{std::move(user.error())};
    case BothConnectionsStep::FailBoth:
      break;
  }
  // Reached only from FailBoth, the one case that leaves the switch. Both results hold errors
  // there, so reading both `error()` values is valid.
  co_return NodeConnectFailed{
      RespError::with_detail(RespErrorKind::IoError, "Failed to refresh both connections",
                             fmt::format("Node: {} received errors: `{}`, `{}`", quoted(address),
                                         fmt_error(user.error()), fmt_error(management.error())))};
}

asio::awaitable<NodeConnectOutcome> connect_node(std::string address, ClusterParams params,
                                                 std::optional<asio::ip::tcp::endpoint> socket_address,
                                                 RefreshConnectionType refresh_type,
                                                 std::optional<NodeConnections> previous,
                                                 aio::ConnectionOptions options) {
  // The existing management connection is carried over untouched. With no previous node there is
  // none to carry, and the outcome is still NodeConnectSucceeded with an empty management
  // connection.
  if (refresh_type == RefreshConnectionType::UserOnly) {
    auto opened = co_await create_node_connection(address, params, std::move(options), socket_address, false);
    if (!opened) co_return NodeConnectFailed{std::move(opened.error())};
    auto set_up = co_await set_up_user_connection(opened->connection, params);
    if (!set_up) co_return NodeConnectFailed{std::move(set_up.error())};
    std::optional<ConnectionDetails> management;
    if (previous) management = std::move(previous->management_connection);
    co_return NodeConnectSucceeded{NodeConnections{details_of(std::move(*opened)), std::move(management)}};
  }
  // ManagementOnly needs a user connection to keep. Without a previous node it falls through to
  // the end and opens both.
  if (refresh_type == RefreshConnectionType::ManagementOnly && previous) {
    // The user connection is moved out first, then `previous` is reset, so this coroutine lets go
    // of the old management connection before it waits for the new one. Whichever way the attempt
    // ends, the user connection is returned with the node.
    ConnectionDetails user = std::move(previous->user_connection);
    previous.reset();
    // Built anew rather than taken from `options`: fields not set here keep their defaults. Zone
    // discovery is requested only when the read strategy depends on zones.
    aio::ConnectionOptions management_options;
    management_options.connection_timeout = params.connection_timeout;
    management_options.disconnect_notifier = std::move(options.disconnect_notifier);
    management_options.discover_az = is_zone_strategy(params.read_from.kind);
    auto opened = co_await create_node_connection(address, params, std::move(management_options), socket_address, true);
    if (!opened) co_return warn_management_connection_failed(address, std::move(user), std::move(opened.error()));
    auto set_up = co_await set_up_management_connection(opened->connection, params.connection_timeout);
    if (!set_up) co_return warn_management_connection_failed(address, std::move(user), std::move(set_up.error()));
    co_return NodeConnectSucceeded{NodeConnections{std::move(user), details_of(std::move(*opened))}};
  }
  // Both connections are being replaced, so the old handles are released before the wait instead
  // of being held through it.
  previous.reset();
  auto outcome =
      co_await connect_both_connections(std::move(address), std::move(params), std::move(options), socket_address);
  co_return outcome;
}

// ---- health and reuse ----

asio::awaitable<bool> check_connection_health(aio::MultiplexedConnection connection, nanoseconds timeout,
                                              std::string kind, std::string address) {
  auto pinged = co_await ping_with_timeout(std::move(connection), timeout);
  // The result is inverted: true means unhealthy. An error reply, a timeout and a reply that is
  // not text all count the same.
  if (pinged) co_return false;
  log_event(Level::Warn, LOGIC_TARGET, "The {} connection for node {} is unhealthy. Error: {}", kind, address,
            fmt_error(pinged.error()));
  co_return true;
}

asio::awaitable<RespResult<NodeConnections>> get_or_create_node_connections(std::string address,
                                                                            std::optional<NodeConnections> current,
                                                                            ClusterParams params,
                                                                            RefreshConnectionType refresh_type,
                                                                            aio::ConnectionOptions options) {
  // Nothing to check or reuse, so `refresh_type` goes straight to connect_node; UserOnly then
  // yields a node without a management connection.
  if (!current) {
    auto outcome = co_await connect_node(address, params, std::nullopt, refresh_type, std::nullopt, std::move(options));
    co_return node_or_error(std::move(outcome));
  }

  // Both checks run together, the management one first.
  const bool test_management = refresh_type != RefreshConnectionType::UserOnly;
  const bool test_user = refresh_type != RefreshConnectionType::ManagementOnly;
  // A management connection that is asked for but missing adds no check. It must not be read from
  // `unhealthy` later, so this flag is kept.
  const bool ping_management = test_management && current->management_connection;
  std::vector<asio::awaitable<bool>> checks;
  if (test_management && !current->management_connection)
    log_event(Level::Warn, LOGIC_TARGET, "The management connection for node {} isn't set", address);
  if (ping_management)
    checks.push_back(check_connection_health(current->management_connection->conn, params.connection_timeout,
                                             "management", address));
  if (test_user)
    checks.push_back(
        check_connection_health(current->user_connection.conn, params.connection_timeout, "user", address));
  // The results keep the order of the checks. Both with two connections gives [management, user],
  // so front and back differ; UserOnly gives [user], where back is the user result. ManagementOnly
  // without a management connection gives an empty vector.
  const std::vector<bool> unhealthy = co_await aio::join_all(std::move(checks));
  // The short circuits keep front() and back() off an empty or wrong result. For ManagementOnly
  // with no management connection, `!ping_management` already gives true and `test_user` gives
  // false, so neither is called, and a missing connection counts as unhealthy.
  const bool management_unhealthy = test_management && (!ping_management || unhealthy.front());
  const bool user_unhealthy = test_user && unhealthy.back();

  RefreshConnectionType remake;
  if (management_unhealthy && user_unhealthy) {
    remake = RefreshConnectionType::Both;
  } else if (management_unhealthy) {
    remake = RefreshConnectionType::ManagementOnly;
  } else if (user_unhealthy) {
    remake = RefreshConnectionType::UserOnly;
  } else {
    // The checks held only handles of their own, so `current` is still whole and goes back as it
    // came.
    co_return std::move(*current);
  }
  // Passes `remake`, not `refresh_type`: when Both was asked for but only the user ping failed,
  // UserOnly is used and the healthy management connection stays in `current` to be reused.
  auto outcome = co_await connect_node(address, params, std::nullopt, remake, std::move(current), std::move(options));
  co_return node_or_error(std::move(outcome));
}

// ---- the initial nodes ----

namespace {

// One attempt to make. Several entries may share one address text and differ in their endpoint,
// when a name resolves to more than one.
struct InitialEntry {
  std::string address;  // the node's address text
  std::optional<asio::ip::tcp::endpoint> socket_address;
};

// `key` is the node's key in the map. It is empty when the attempt ended in an exception, and the
// outcome is then a failure, so the empty key is not inserted.
struct InitialConnect {
  std::string key;
  NodeConnectOutcome outcome;
};

asio::awaitable<InitialConnect> connect_initial_entry(InitialEntry entry, ClusterParams params,
                                                      aio::ConnectionOptions options) {
  // Worked out before `entry.address` is moved below. A resolved entry is keyed by its endpoint,
  // so two names for the same endpoint fall on one key; an unresolved one is keyed by its original
  // text.
  std::string key = entry.socket_address ? socket_address_text(*entry.socket_address) : entry.address;
  auto outcome = co_await connect_node(std::move(entry.address), std::move(params), entry.socket_address,
                                       RefreshConnectionType::Both, std::nullopt, std::move(options));
  co_return InitialConnect{std::move(key), std::move(outcome)};
}

asio::awaitable<std::vector<InitialEntry>> expand_initial_nodes(std::vector<ServerConnectionInfo> nodes) {
  std::vector<InitialEntry> entries;
  // Names are resolved one after another. A name with three endpoints gives three entries, each
  // with the same text and its own endpoint, so each can be tried separately.
  for (const ServerConnectionInfo& node : nodes) {
    std::string text = fmt_server_address(node.address);
    std::optional<std::pair<std::string, uint16_t>> host_port;
    if (const auto* tcp = std::get_if<TcpAddress>(&node.address)) host_port.emplace(tcp->host, tcp->port);
    if (const auto* tls = std::get_if<TcpTlsAddress>(&node.address)) host_port.emplace(tls->host, tls->port);
    // An address of neither TCP kind has no host to resolve and is tried through its text alone.
    if (!host_port) {
      entries.push_back({std::move(text), std::nullopt});
      continue;
    }
    // A name that does not resolve now is tried through its text: the connect resolves again.
    auto resolved = co_await aio::resolve_server_address(host_port->first, host_port->second);
    if (!resolved) {
      entries.push_back({std::move(text), std::nullopt});
      continue;
    }
    for (const auto& ep : *resolved) entries.push_back({text, ep});
  }
  co_return entries;
}

}  // namespace

asio::awaitable<RespResult<NodeMap>> connect_initial_nodes(std::vector<ServerConnectionInfo> initial_nodes,
                                                           ClusterParams params, aio::ConnectionOptions options) {
  std::vector<InitialEntry> entries = co_await expand_initial_nodes(std::move(initial_nodes));
  params.subscriptions.reset();  // restored later, on the nodes that serve them
  NodeMap node_map;
  node_map.reserve(entries.size());
  std::vector<asio::awaitable<InitialConnect>> connects;
  connects.reserve(entries.size());
  // Each attempt gets its own copy of `params` and `options`. With the subscriptions cleared
  // above, a node whose user connection fails to open can still be served by its management
  // connection.
  for (InitialEntry& entry : entries) connects.push_back(connect_initial_entry(std::move(entry), params, options));

  auto ex = co_await asio::this_coro::executor;
  // The handler turns an exception in one attempt into an ordinary failed outcome, so the loop
  // below treats it like any refused connection and goes on with the other nodes.
  aio::ChildTasks<InitialConnect> children(ex, std::move(connects), [](std::exception_ptr e) {
    // Stays as the text when what was thrown does not derive from std::exception.
    std::string what = "connect ended abnormally";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    return InitialConnect{{}, NodeConnectFailed{RespError::io(std::make_error_code(std::errc::io_error), what)}};
  });
  std::optional<std::string> last_error;
  for (;;) {
    // Hands over the attempts as they finish, not in the order of `entries`; an empty result means
    // that none are left.
    auto done = co_await children.next();
    if (!done) break;
    InitialConnect& c = done->value;
    if (auto* failed = std::get_if<NodeConnectFailed>(&c.outcome)) {
      last_error = fmt_error(failed->error);
      continue;
    }
    // The failed outcome was dealt with above, so `node` holds a value here, possibly without a
    // management connection.
    auto node = node_or_error(std::move(c.outcome));
    // When two attempts share a key, the one that finishes later replaces the earlier node, so the
    // map keeps one node per key.
    node_map.insert_or_assign(std::move(c.key), std::move(*node));
    last_error.reset();
  }

  // One connected node is enough: with two failures and one success the map goes out with a single
  // entry. With no initial nodes at all this branch is taken too, and the detail is empty because
  // no attempt left an error.
  if (node_map.empty())
    co_return fail(RespError::with_detail(RespErrorKind::IoError, "Failed to create initial connections",
                                          last_error.value_or(std::string{})));
  log_event(Level::Info, CLUSTER_TARGET, "Connected to initial nodes:\n{}", display_node_map(node_map));
  co_return node_map;
}

// The text is used as a node map key, so its form must agree with the "host:port" keys used
// elsewhere. IPv6 addresses are bracketed to set their own colons apart from the one before the
// port.
std::string socket_address_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// One line per node, each ending in a newline, in the map's unspecified order. Nodes whose user
// connection has no known IP show the key alone; an empty map gives an empty string.
std::string display_node_map(const NodeMap& map) {
  std::string out;
  for (const auto& [key, node] : map) {
    if (node.user_connection.ip) {
      fmt::format_to(std::back_inserter(out), "{} - {}\n", key, node.user_connection.ip->to_string());
    } else {
      fmt::format_to(std::back_inserter(out), "{}\n", key);
    }
  }
  return out;
}

}  // namespace redis::cluster_async
