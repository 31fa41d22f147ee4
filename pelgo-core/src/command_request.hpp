// Decoding helpers of the command request: its explicit route.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cmd.hpp"
#include "command_request.pb.h"
#include "handler_error.hpp"

namespace pelgo {

inline constexpr int32_t MAX_SLOT = 16383;

// The explicit route a request asks for, checked. Only a cluster client would route by it; the
// standalone client chooses its node itself.
struct RouteAllNodes {
  bool primaries_only = false;
  bool with_command_policy = false;  // false for batches and scripts: no response aggregation
  bool all_succeeded = false;        // every node must take it (the password update's AUTH)
};
struct RouteRandom {};
struct RouteKeySlot {
  std::string key;
  bool replica = false;  // replica required, else the primary
};
struct RouteSlot {
  uint16_t slot = 0;
  bool replica = false;
};
struct RouteAddress {
  std::string host;
  uint16_t port = 0;
};
using ExplicitRoute = std::variant<RouteAllNodes, RouteRandom, RouteKeySlot, RouteSlot, RouteAddress>;

// None when the request has no route or a route with nothing set. Unknown enum values are
// internal errors; a slot outside 0..16383 or a port outside 0..65535 is a user error (a request
// error), never a silently different target. `command` is given for single commands only.
std::expected<std::optional<ExplicitRoute>, HandlerError> route_from_request(const command_request::RequestRoute* route,
                                                                             const redis::Cmd* command);

}  // namespace pelgo
