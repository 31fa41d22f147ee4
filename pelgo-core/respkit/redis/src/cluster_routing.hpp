// The command-name tables the standalone client routes by: the routing name of a command,
// whether it goes to every node, how the replies of all nodes are combined, and whether a
// replica may serve it. The cluster router uses the same tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd.hpp"
#include "types.hpp"

namespace redis {

// The command word upper-cased; for container commands (CLIENT, CONFIG, ...) followed by a
// space and the upper-cased subcommand. None for a command without a usable first argument.
std::optional<std::string> routing_command_name(const Cmd& cmd);

// True for the names of the all-nodes route class.
bool is_all_nodes_name(std::string_view name);

// Response aggregation by its code; None (10) for names without a policy.
enum class ResponsePolicy : uint8_t {
  AggregateMin = 0,
  AggregateSum = 1,
  AnySucceeded = 2,
  FirstNonNil = 3,
  AllSucceeded = 4,
  LogicalAnd = 5,
  ConcatArrays = 7,
  Special = 8,
  SumCountMaps = 9,
  None = 10,
};

ResponsePolicy response_policy_for_name(std::string_view name);
bool is_read_only_name(std::string_view name);

// Combining the replies of several nodes (replies in node order).
RespResult<RespValue> aggregate_min_or_sum(ValueList replies, bool sum);
RespResult<RespValue> logical_and_arrays(ValueList replies);
RespResult<RespValue> concat_arrays(ValueList replies);
RespResult<RespValue> sum_count_maps(ValueList replies);

}  // namespace redis
