// Small builders shared by the cluster routing, topology and slot map tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cmd.hpp"
#include "types.hpp"

namespace cluster_test {

// The first word starts the command and the rest are pushed in order. An empty list throws from
// at(0).
inline redis::Cmd cmd_of(const std::vector<std::string>& args) {
  redis::Cmd c = redis::new_command(args.at(0));
  for (size_t i = 1; i < args.size(); ++i) redis::cmd_push_arg(c, args[i]);
  return c;
}

inline redis::RespValue bulk(std::string s) { return redis::RespValue::bulk(std::move(s)); }
inline redis::RespValue num(int64_t i) { return redis::RespValue::integer(i); }
// Builds a nested reply value; list below gives the bare ValueList for callers that do not want it
// wrapped.
inline redis::RespValue arr(std::initializer_list<redis::RespValue> items) {
  return redis::RespValue::array(redis::ValueList(items));
}
inline redis::ValueList list(std::initializer_list<redis::RespValue> items) { return redis::ValueList(items); }

}  // namespace cluster_test
