// Opening one server connection: resolution, a race of connect attempts over every resolved
// address, and the TCP, TLS and Unix-domain transports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "aio/connection_options.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/socket_stream.hpp"
#include "aio/stream.hpp"
#include "connection_info.hpp"
#include "types.hpp"

namespace redis::aio {

// An opened transport and the IP address it reached (none for Unix sockets).
struct ConnectedStream {
  StreamPtr stream;
  std::optional<asio::ip::address> ip;
};

using ConnectAttempt = asio::awaitable<RespResult<ConnectedStream>>;

asio::awaitable<RespResult<std::vector<asio::ip::tcp::endpoint>>> resolve_server_address(std::string host,
                                                                                         uint16_t port);

// A connected, non-blocking, close-on-exec TCP socket with SO_KEEPALIVE and a 5 s TCP_USER_TIMEOUT.
asio::awaitable<std::pair<std::error_code, TcpSocket>> tcp_connect(asio::ip::tcp::endpoint endpoint);
ConnectAttempt tcp_connect_entry(asio::ip::tcp::endpoint endpoint);

// `path` may start with a NUL byte for the abstract namespace.
asio::awaitable<RespResult<StreamPtr>> unix_connect(std::string path);

void log_connection_attempt(std::string_view label, std::string_view node, const std::optional<asio::ip::address>& ip);
std::string connection_attempt_message(std::string_view label, std::string_view node,
                                       const std::optional<asio::ip::address>& ip);

ConnectAttempt tcp_connect_attempt(std::string node, asio::ip::tcp::endpoint endpoint);
ConnectAttempt tls_connect_attempt(std::string node, std::string host, asio::ip::tcp::endpoint endpoint, bool insecure,
                                   std::optional<TlsParams> params);

// All attempts run at once; the first success wins and the others are cancelled, else the error
// of the attempt that failed last.
asio::awaitable<RespResult<ConnectedStream>> race_connect_attempts(std::vector<ConnectAttempt> attempts);

asio::awaitable<RespResult<ConnectedStream>> open_transport_stream(ServerAddress address,
                                                                   std::optional<asio::ip::tcp::endpoint> socket_addr);

struct OpenedConnection {
  MultiplexedConnection connection;
  std::optional<asio::ip::address> ip;  // none for Unix sockets
};

// Transport, set-up and handshake; the driver already runs on the current executor.
asio::awaitable<RespResult<OpenedConnection>> open_multiplexed_connection(
    ServerConnectionInfo info, std::optional<std::chrono::nanoseconds> response_timeout,
    std::optional<asio::ip::tcp::endpoint> socket_addr, ConnectionOptions options);

// The whole open bounded by `connection_timeout` ("timed out" when it passes; nothing of the
// attempt is left). `socket_addr`, when given, replaces resolution.
asio::awaitable<RespResult<OpenedConnection>> connect_server_with_timeout(
    ServerConnectionInfo info, std::optional<std::chrono::nanoseconds> response_timeout,
    std::chrono::nanoseconds connection_timeout, std::optional<asio::ip::tcp::endpoint> socket_addr,
    ConnectionOptions options);

// Without limits of its own: the callers bound it.
asio::awaitable<RespResult<MultiplexedConnection>> connect_server(ServerConnectionInfo info, ConnectionOptions options);

}  // namespace redis::aio
