// The connection of a standalone client to one node. When the connection is found broken it is
// dropped and a background task reconnects along the node's retry strategy; requests for the
// node wait until the new connection is ready. Every operation runs on the client's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "aio/async_sync.hpp"
#include "aio/connection_options.hpp"
#include "aio/disconnect_notifier.hpp"
#include "aio/multiplexed_connection.hpp"
#include "client/client_types.hpp"
#include "client_config.hpp"
#include "connection_info.hpp"
#include "retry_strategies.hpp"
#include "types.hpp"

namespace pelgo::client {

namespace asio = boost::asio;

using redis::DEFAULT_CONNECTION_TIMEOUT;

// The standalone client's disconnect notifier: one permit shared by every clone.
using StandaloneDisconnectNotifier = redis::aio::SharedDisconnectNotifier;

// Per-node connect options. A copy shares the push channel and the notifier's notification.
using NodeConnectionOptions = redis::aio::ConnectionOptions;

class ReconnectingConnection {
 public:
  struct Connected {
    redis::aio::MultiplexedConnection connection;
  };
  struct Reconnecting {};
  struct NeverConnected {};
  using State = std::variant<Connected, Reconnecting, NeverConnected>;

  // A node in `NeverConnected` state; the creation moves it on at once.
  ReconnectingConnection(asio::any_io_executor ex, redis::ServerConnectionInfo info, NodeConnectionOptions options);

  // First connection succeeded: Connected, counted in total_connections.
  void set_connected(redis::aio::MultiplexedConnection conn);

  // Drops the connection (if any) and starts a background reconnect, unless one runs already.
  // `creation_failure` is set only for a node whose first connection failed (never counted).
  void start_reconnect(bool creation_failure) const;

  std::optional<redis::aio::MultiplexedConnection> try_get_connection() const;
  // Waits until the node has a connection; only the caller's deadline bounds the wait.
  asio::awaitable<redis::aio::MultiplexedConnection> wait_for_connection() const;
  bool is_not_reconnecting() const;
  std::string node_address() const;

  // The node's address and settings; reconnections use the settings found here.
  redis::ServerConnectionInfo& connection_info() const { return inner_->info; }
  const NodeConnectionOptions& options() const { return options_; }
  NodeConnectionOptions& options() { return options_; }
  bool client_dropped() const { return inner_->client_dropped.load(std::memory_order_relaxed); }

  // The owning client went away: the node's tasks stop at their next cycle and the node is
  // counted out of total_connections if it was counted.
  void release() const;

  // Observes the node's shared record (tests: it is freed once every task of the node ended).
  std::weak_ptr<const void> watch() const { return inner_; }

 private:
  struct Inner {
    asio::any_io_executor ex;
    redis::aio::ManualResetEvent connection_available;
    redis::ServerConnectionInfo info;
    std::atomic<bool> client_dropped{false};
    std::atomic<bool> counted{false};  // this node's +1 in total_connections is outstanding
    State state = NeverConnected{};
  };

  void count_in() const;
  friend asio::awaitable<void> reconnect_task(ReconnectingConnection conn);

  std::shared_ptr<Inner> inner_;
  NodeConnectionOptions options_;
};

// One attempt under the options' connection timeout (250 ms when absent); a missed deadline
// counts as a timeout and gives "timed out".
asio::awaitable<redis::RespResult<redis::aio::MultiplexedConnection>> connect_attempt(
    const redis::ServerConnectionInfo& info, const NodeConnectionOptions& options);

// Up to number_of_retries + 1 attempts with the jittered exponential waits between them.
asio::awaitable<redis::RespResult<redis::aio::MultiplexedConnection>> connect_with_retries(
    const redis::ServerConnectionInfo& info, const NodeConnectionOptions& options);

asio::awaitable<void> reconnect_task(ReconnectingConnection conn);

// "None", or "Some(host:port)"; the alternate form puts the address on its own indented line.
std::string fmt_reconnecting_connection_option(const ReconnectingConnection* conn, bool alternate = false);

void release_standalone_nodes(const std::vector<ReconnectingConnection>& nodes);

}  // namespace pelgo::client
