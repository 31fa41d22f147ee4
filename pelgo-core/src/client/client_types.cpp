/*
 * Turns the errors of client creation into text, for display and for diagnostics. A connection
 * error is rendered by its kind: the standalone kind goes through the standalone formatter, the
 * cluster kind through the library's error formatter, and the debug form wraps the display text in
 * the name of the kind. Each function builds a new string and leaves the error untouched.
 */
#include "client/client_types.hpp"

#include <system_error>

#include <fmt/format.h>

namespace pelgo::client {

using redis::RespError;

std::string fmt_standalone_connection_error(const StandaloneConnectionError& e) {
  switch (e.kind) {
    case StandaloneConnectionError::Kind::NoAddresses:
      return "No addresses provided";
    case StandaloneConnectionError::Kind::PrimaryConflict:
      return fmt::format("Primary conflict. More than one primary found in a Standalone setup: {}\n", e.conflict);
    case StandaloneConnectionError::Kind::FailedConnection:
      // The only kind that reads the failure list, so it leaves the switch; the other two have
      // returned by now.
      break;
  }
  const auto& list = e.failures;
  if (list.empty()) return "Failed without explicit error\n";
  // A lone failure gets a one-line sentence; with two or more, a heading is followed by one line
  // per node, in list order.
  if (list.size() == 1) {
    const auto& f = list.front();
    if (f.address) return fmt::format("Received error for address `{}`: {}\n", *f.address, redis::fmt_error(f.error));
    return fmt::format("Received error: {}\n", redis::fmt_error(f.error));
  }
  std::string out = "Received errors:\n";
  for (const auto& f : list) {
    if (f.address)
      out += fmt::format("{}: {}\n", *f.address, redis::fmt_error(f.error));
    else
      out += fmt::format("{}\n", redis::fmt_error(f.error));
  }
  return out;
}

std::string fmt_failed_nodes(const std::vector<FailedNode>& failures) {
  std::string out = "[";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) out += ", ";
    const auto& f = failures[i];
    out += "(";
    out += f.address ? fmt::format("Some(\"{}\")", *f.address) : std::string("None");
    out += ", ";
    out += redis::fmt_error(f.error);
    out += ")";
  }
  out += "]";
  return out;
}

std::string fmt_connection_error(const ConnectionError& e) {
  switch (e.kind) {
    case ConnectionError::Kind::Standalone:
      // A kind set without its payload gives an empty text instead of dereferencing an empty
      // optional.
      return e.standalone ? fmt_standalone_connection_error(*e.standalone) : std::string();
    case ConnectionError::Kind::Cluster:
      return e.cluster ? redis::fmt_error(*e.cluster) : std::string();
    case ConnectionError::Kind::Timeout:
      return "connection attempt timed out";
    case ConnectionError::Kind::IoError:
      return e.io_message;
  }
  return {};
}

std::string fmt_connection_error_debug(const ConnectionError& e) {
  switch (e.kind) {
    case ConnectionError::Kind::Standalone:
      return "Standalone(" + fmt_connection_error(e) + ")";
    case ConnectionError::Kind::Cluster:
      return "Cluster(" + fmt_connection_error(e) + ")";
    case ConnectionError::Kind::Timeout:
      return "Timeout";
    case ConnectionError::Kind::IoError:
      return "IoError(" + e.io_message + ")";
  }
  return {};
}

}  // namespace pelgo::client
