// Connection set-up: the handshake that brings a new connection in line with its settings
// (protocol and authentication, database, client name, zone, library info, subscriptions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aio/connection_options.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/stream.hpp"
#include "cmd.hpp"
#include "connection_info.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace redis::aio {

// What the handshake needs of a connection: one command, one plain pipeline, and the zone.
class HandshakeConnection {
 public:
  virtual ~HandshakeConnection() = default;
  virtual asio::awaitable<RespResult<RespValue>> send_command(const Cmd& cmd) = 0;
  virtual asio::awaitable<RespResult<ValueList>> send_pipeline(const CommandPipeline& p, size_t offset,
                                                               size_t count) = 0;
  virtual void set_availability_zone(std::string zone) = 0;
};

// "HELLO" "3" [ "AUTH" user-or-"default" password ]
Cmd build_hello_command(const ConnectionSettings& settings);
RespError map_hello_error(RespError e);

asio::awaitable<RespResult<void>> run_handshake(const ConnectionSettings& settings, HandshakeConnection& conn,
                                                bool discover_az);

// Builds the handle and its driver over `stream`, starts the driver on the current executor and
// runs the handshake beside it. On failure the driver is stopped and the stream closed.
asio::awaitable<RespResult<MultiplexedConnection>> set_up_connection(
    StreamPtr stream, std::optional<std::chrono::nanoseconds> response_timeout, const ServerConnectionInfo& info,
    ConnectionOptions options);

}  // namespace redis::aio
