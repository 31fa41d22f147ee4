// Errors of client creation and the small helpers on library errors that the client core
// shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cluster_retry.hpp"
#include "types.hpp"

namespace pelgo::client {

// One node that could not be used during creation: its address as configured ("host:port"),
// absent for a failure that belongs to no node.
struct FailedNode {
  std::optional<std::string> address;
  redis::RespError error;
};

struct StandaloneConnectionError {
  enum class Kind : uint8_t { NoAddresses, FailedConnection, PrimaryConflict };
  Kind kind = Kind::NoAddresses;
  std::vector<FailedNode> failures;  // FailedConnection
  std::string conflict;              // PrimaryConflict: the two nodes that claim to be primary
};

// The text of the error; also its diagnostic form.
std::string fmt_standalone_connection_error(const StandaloneConnectionError& e);
// "[(Some(\"host:port\"), error text), ...]", as the creation logs the nodes it will retry.
std::string fmt_failed_nodes(const std::vector<FailedNode>& failures);

// The error of a client created at once.
struct ConnectionError {
  enum class Kind : uint8_t { Standalone, Cluster, Timeout, IoError };
  Kind kind = Kind::Timeout;
  std::optional<StandaloneConnectionError> standalone;  // Standalone
  std::optional<redis::RespError> cluster;              // Cluster
  std::string io_message;                               // IoError

  static ConnectionError from_standalone(StandaloneConnectionError e) {
    return ConnectionError{Kind::Standalone, std::move(e), std::nullopt, {}};
  }
  static ConnectionError from_cluster(redis::RespError e) {
    return ConnectionError{Kind::Cluster, std::nullopt, std::move(e), {}};
  }
  static ConnectionError timeout() { return ConnectionError{Kind::Timeout, std::nullopt, std::nullopt, {}}; }
  static ConnectionError io(std::string message) {
    return ConnectionError{Kind::IoError, std::nullopt, std::nullopt, std::move(message)};
  }
};

std::string fmt_connection_error(const ConnectionError& e);        // display text
std::string fmt_connection_error_debug(const ConnectionError& e);  // diagnostic text

// Errors after which the connection they came from cannot be trusted and is replaced.
using redis::requires_reconnect;

}  // namespace pelgo::client
