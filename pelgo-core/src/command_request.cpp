#include "command_request.hpp"

#include <fmt/format.h>

#include "logger_core.hpp"

namespace pelgo {

namespace cq = command_request;

namespace {

std::expected<bool, HandlerError> replica_of(int32_t slot_type) {
  switch (slot_type) {
    case cq::Primary:
      return false;
    case cq::Replica:
      return true;
    default:
      return std::unexpected(HandlerError::internal(fmt::format("Received unexpected slot id type {}", slot_type)));
  }
}

// The fields of an ArgumentList, which must all be arguments (field 1, bytes).
bool read_plain_arguments(std::string_view list, PlainCommandRequest& out) {
  out.arguments = list;
  std::string_view arg;
  while (!list.empty()) {
    if (list.front() != 0x0A) return false;
    list.remove_prefix(1);
    if (!wire::read_payload(list, arg)) return false;
    ++out.argument_count;
    out.argument_bytes += arg.size();
  }
  return true;
}

bool read_plain_single_command(std::string_view in, PlainCommandRequest& out) {
  bool has_list = false;
  uint64_t v;
  size_t n;
  while (!in.empty()) {
    const char tag = in.front();
    in.remove_prefix(1);
    if (tag == 0x08) {  // request_type: an int32, as a varint that fits 32 signed bits
      if (!wire::read_varint(in, v, n)) return false;
      const auto s = static_cast<int64_t>(v);
      if (s < INT32_MIN || s > INT32_MAX) return false;
      out.request_type = static_cast<int32_t>(s);
    } else if (tag == 0x12) {  // argument_list; a second one would be merged into the first
      std::string_view list;
      if (has_list || out.argument_list_address || !wire::read_payload(in, list)) return false;
      if (!read_plain_arguments(list, out)) return false;
      has_list = true;
    } else if (tag == 0x18) {  // argument_list_address, the other member of the oneof
      if (has_list || !wire::read_varint(in, v, n)) return false;
      out.argument_list_address = v;
    } else {
      return false;
    }
  }
  return has_list || out.argument_list_address;
}

}  // namespace

std::optional<PlainCommandRequest> read_plain_command_request(std::string_view in) {
  PlainCommandRequest out;
  bool has_command = false;
  uint64_t v;
  size_t n;
  while (!in.empty()) {
    const char tag = in.front();
    in.remove_prefix(1);
    if (tag == 0x08) {  // callback_index: a uint32 of at most five bytes
      if (!wire::read_varint(in, v, n) || n > 5 || v > UINT32_MAX) return std::nullopt;
      out.callback_index = static_cast<uint32_t>(v);
    } else if (tag == 0x12) {  // single_command; a second one would be merged into the first
      std::string_view command;
      if (has_command || !wire::read_payload(in, command) || !read_plain_single_command(command, out))
        return std::nullopt;
      has_command = true;
    } else if (tag == 0x48) {  // span_address
      if (!wire::read_varint(in, v, n)) return std::nullopt;
      out.span_address = v;
    } else {
      return std::nullopt;
    }
  }
  if (!has_command) return std::nullopt;
  return out;
}

std::expected<std::optional<ExplicitRoute>, HandlerError> route_from_request(const cq::RequestRoute* route,
                                                                             const redis::Cmd* command) {
  if (!route) return std::nullopt;
  switch (route->value_case()) {
    case cq::RequestRoute::kSimpleRoute: {
      int32_t v = route->simple_route();
      switch (v) {
        case cq::AllNodes:
        case cq::AllPrimaries:
          return RouteAllNodes{v == cq::AllPrimaries, command != nullptr};
        case cq::Random:
          return RouteRandom{};
        default:
          return std::unexpected(HandlerError::internal(fmt::format("Received unexpected simple route type {}", v)));
      }
    }
    case cq::RequestRoute::kKeySlot: {
      auto replica = replica_of(route->key_slot().slot_type());
      if (!replica) return std::unexpected(std::move(replica.error()));
      return RouteKeySlot{route->key_slot().key(), *replica};
    }
    case cq::RequestRoute::kSlotId: {
      auto replica = replica_of(route->slot_id().slot_type());
      if (!replica) return std::unexpected(std::move(replica.error()));
      int32_t slot = route->slot_id().slot_id();
      if (slot < 0 || slot > MAX_SLOT)
        return std::unexpected(
            HandlerError::user(fmt::format("Received slot id {} outside the range 0 to {}", slot, MAX_SLOT)));
      return RouteSlot{static_cast<uint16_t>(slot), *replica};
    }
    case cq::RequestRoute::kAddress: {
      int32_t port = route->address().port();
      if (port < 0 || port > 65535) {
        logger_core::log_warn("get route", "Failed to parse port: out of range integral type conversion attempted");
        return std::unexpected(HandlerError::user(fmt::format("Received port {} outside the range 0 to 65535", port)));
      }
      return RouteAddress{route->address().host(), static_cast<uint16_t>(port)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace pelgo
