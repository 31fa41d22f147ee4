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

}  // namespace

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
