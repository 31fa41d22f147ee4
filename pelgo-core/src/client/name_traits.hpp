// What the client front decides from a command's routing name alone.
#pragma once

#include <optional>
#include <string>

#include "client/reply_shape.hpp"
#include "cluster_routing.hpp"

namespace pelgo::client {

// What the front decides from a command's routing name alone. Working it out takes several
// table searches, so callers that know the name in advance (a request type) keep it.
struct NameTraits {
  std::optional<std::string> name;  // the routing name; none for a command without one
  std::optional<ShapeRule> shape;
  bool may_block = false;                            // it may carry its own timeout argument
  bool to_all_nodes = false;                         // a standalone client sends it to every node
  std::optional<redis::ResponseAggregation> policy;  // of a command to every node
  bool read_only = false;
  redis::NameRouting routing;  // a cluster client's routing decision
};
NameTraits name_traits(std::optional<std::string> name);

}  // namespace pelgo::client
