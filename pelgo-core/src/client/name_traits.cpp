/*
 * Gathers the answers that depend only on a command's routing name into one record; without a
 * name, the flags and optionals keep their defaults.
 */
#include "client/name_traits.hpp"

#include <utility>

#include "client/blocking_timeout.hpp"

namespace pelgo::client {

NameTraits name_traits(std::optional<std::string> name) {
  NameTraits t;
  if (name) {
    t.shape = shape_rule_for_name(*name);
    t.may_block = may_have_timeout_arg(*name);
    t.to_all_nodes = redis::route_class_for_name(*name) == redis::RouteClass::AllNodes;
    if (t.to_all_nodes) t.policy = redis::response_policy_for_name(*name);
    t.read_only = redis::is_read_only_name(*name);
    t.routing = redis::name_routing(*name);
  }
  // Moved last, because the lookups above still read the name.
  t.name = std::move(name);
  return t;
}

}  // namespace pelgo::client
