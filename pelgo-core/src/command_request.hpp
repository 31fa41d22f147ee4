// Decoding helpers of the command request: its explicit route.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// A command request of the usual form, read straight from its bytes: one command with its
// arguments inline or by address, perhaps a span address, nothing else. `arguments` views the
// encoded fields of the argument list inside the message.
struct PlainCommandRequest {
  uint32_t callback_index = 0;
  int32_t request_type = 0;
  std::optional<uint64_t> span_address;
  std::optional<uint64_t> argument_list_address;
  std::string_view arguments;
  size_t argument_count = 0;
  size_t argument_bytes = 0;
};

// The request if it has that form and decodes under the socket protocol's strict rules; none
// for anything else, which the general decoding takes (to the same result, or to its error).
std::optional<PlainCommandRequest> read_plain_command_request(std::string_view message);

// Each argument of a plain request's inline list, in order.
template <class F>
void for_each_plain_argument(std::string_view arguments, F&& f);

// None when the request has no route or a route with nothing set. Unknown enum values are
// internal errors; a slot outside 0..16383 or a port outside 0..65535 is a user error (a request
// error), never a silently different target. `command` is given for single commands only.
std::expected<std::optional<ExplicitRoute>, HandlerError> route_from_request(const command_request::RequestRoute* route,
                                                                             const redis::Cmd* command);

namespace wire {

// A varint of at most 10 bytes whose 10th byte is 0 or 1 (protobuf's own limit), from `p` on
// (before `end`): where it ends, or null when it is cut short or longer.
[[gnu::cold]] const char* read_long_varint(const char* p, const char* end, uint64_t& v);

// Tags, lengths and indexes of a usual request fit one byte, request types two.
inline const char* read_varint(const char* p, const char* end, uint64_t& v) {
  if (p != end && static_cast<uint8_t>(*p) < 0x80) [[likely]] {
    v = static_cast<uint8_t>(*p);
    return p + 1;
  }
  if (end - p >= 2 && static_cast<uint8_t>(p[1]) < 0x80) {
    v = (static_cast<uint8_t>(p[0]) & 0x7Fu) | static_cast<uint64_t>(static_cast<uint8_t>(p[1])) << 7;
    return p + 2;
  }
  return read_long_varint(p, end, v);
}

// The length of a payload at `p`, which ends before `end`; null when it runs past the end.
inline const char* read_length(const char* p, const char* end, uint64_t& len) {
  p = read_varint(p, end, len);
  if (!p || len > static_cast<uint64_t>(end - p)) return nullptr;
  return p;
}

}  // namespace wire

template <class F>
void for_each_plain_argument(std::string_view arguments, F&& f) {
  // Checked when the request was read: each is a tag and a length that fit.
  const char* p = arguments.data();
  const char* const end = p + arguments.size();
  uint64_t len;
  while (p != end) {
    p = wire::read_varint(p + 1, end, len);  // behind the tag
    f(std::string_view(p, len));
    p += len;
  }
}

}  // namespace pelgo
