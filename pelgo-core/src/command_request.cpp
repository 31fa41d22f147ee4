/*
 * Decodes command requests in two independent ways. The fast reader walks the protobuf bytes of a
 * usual request in nested steps, message, command, then argument list, and gives up at the first
 * byte that does not fit, so that the general decoding can take over. The route decoder works on
 * an already parsed message and turns its route into a checked value or an error.
 */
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
bool read_plain_arguments(const char* p, const char* end, PlainCommandRequest& out) {
  // The view keeps the tags and lengths, because for_each_plain_argument walks the same encoding
  // again.
  out.arguments = std::string_view(p, static_cast<size_t>(end - p));
  size_t count = 0;
  size_t bytes = 0;
  uint64_t len;
  while (p != end) {
    if (*p != 0x0A) return false;
    // read_length has checked that the payload fits before `end`, so the step over it cannot pass
    // `end` and the loop's `!=` test is enough.
    p = wire::read_length(p + 1, end, len);
    if (!p) return false;
    p += len;
    ++count;
    bytes += len;
  }
  out.argument_count = count;
  out.argument_bytes = bytes;
  return true;
}

bool read_plain_single_command(const char* p, const char* end, PlainCommandRequest& out) {
  bool has_list = false;
  uint64_t v;
  while (p != end) {
    const char tag = *p++;
    if (tag == 0x08) {  // request_type: an int32, as a varint that fits 32 signed bits
      p = wire::read_varint(p, end, v);
      if (!p) return false;
      // Protobuf sign-extends a negative int32 to 64 bits, so -1 arrives as ten bytes and this
      // cast restores it. A value such as 4294967296 is refused instead of being cut to 0.
      const auto s = static_cast<int64_t>(v);
      if (s < INT32_MIN || s > INT32_MAX) return false;
      out.request_type = static_cast<int32_t>(s);
    } else if (tag == 0x12) {  // argument_list; a second one would be merged into the first
      if (has_list || out.argument_list_address) return false;
      p = wire::read_length(p, end, v);
      if (!p || !read_plain_arguments(p, p + v, out)) return false;
      p += v;
      has_list = true;
    } else if (tag == 0x18) {  // argument_list_address, the other member of the oneof
      // Together with the check in the list branch, this refuses a list and an address in either
      // order. A repeated address is accepted and the last one counts, as in protobuf.
      if (has_list) return false;
      p = wire::read_varint(p, end, v);
      if (!p) return false;
      out.argument_list_address = v;
    } else {
      return false;
    }
  }
  // Tests whether an address was given, not its value: an address field holding 0 still counts. A
  // command with neither member is refused.
  return has_list || out.argument_list_address;
}

bool read_plain_request(const char* p, const char* end, PlainCommandRequest& out) {
  bool has_command = false;
  uint64_t v;
  while (p != end) {
    // Reads the tag as a single byte, field number times 8 plus wire type: 0x48 is field 9 as a
    // varint. Field numbers above 15 need longer tags, which match no branch and end in the
    // refusal.
    const char tag = *p++;
    if (tag == 0x08) {  // callback_index: a uint32 of at most five bytes
      const char* from = p;
      p = wire::read_varint(p, end, v);
      if (!p || p - from > 5 || v > UINT32_MAX) return false;
      out.callback_index = static_cast<uint32_t>(v);
    } else if (tag == 0x12) {  // single_command; a second one would be merged into the first
      if (has_command) return false;
      p = wire::read_length(p, end, v);
      if (!p || !read_plain_single_command(p, p + v, out)) return false;
      p += v;
      has_command = true;
    } else if (tag == 0x48) {  // span_address
      p = wire::read_varint(p, end, v);
      if (!p) return false;
      out.span_address = v;
    } else {
      return false;
    }
  }
  return has_command;
}

}  // namespace

namespace wire {

const char* read_long_varint(const char* p, const char* end, uint64_t& v) {
  v = 0;
  for (size_t n = 0; n < 10 && n < static_cast<size_t>(end - p); ++n) {
    const auto b = static_cast<uint8_t>(p[n]);
    // Nine bytes supply 63 bits, so the tenth may add only bit 63; a larger value would overflow
    // 64 bits.
    if (n == 9 && b > 1) return nullptr;
    // The low group comes first: 0x80 0x80 0x01 gives 1 << 14, or 16384.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * n);
    if ((b & 0x80) == 0) return p + n + 1;
  }
  return nullptr;
}

}  // namespace wire

// `arguments` in the result points into `in`, so the message bytes must outlive it. A refusal
// midway discards the fields filled so far.
std::optional<PlainCommandRequest> read_plain_command_request(std::string_view in) {
  // One object returned on every path, built in place.
  std::optional<PlainCommandRequest> result(std::in_place);
  if (!read_plain_request(in.data(), in.data() + in.size(), *result)) result.reset();
  return result;
}

std::expected<std::optional<ExplicitRoute>, HandlerError> route_from_request(const cq::RequestRoute* route,
                                                                             const redis::Cmd* command) {
  if (!route) return std::nullopt;
  switch (route->value_case()) {
    case cq::RequestRoute::kSimpleRoute: {
      int32_t v = route->simple_route();
      // Each branch returns, so control cannot run on into the key slot case.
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
      // Must come before the cast to uint16_t, which would turn 65541 into the valid slot 5.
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
