// Commands that make the server wait carry their own limit; the request's deadline is taken
// from that argument instead of the client's request timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd.hpp"
#include "types.hpp"

namespace pelgo::client {

inline constexpr std::chrono::milliseconds BLOCKING_TIMEOUT_EXTENSION{500};
inline constexpr uint64_t MAX_BLOCKING_TIMEOUT_SECS = 4294967295ULL;

// Where a blocking command keeps its timeout: the argument index and the unit divisor
// (1 for seconds, 1000 for milliseconds).
struct BlockingTimeoutArg {
  size_t index = 0;
  int16_t divisor = 1;
};

// The timeout argument of `cmd`, whose routing name is `name`; none for a command that does not
// block (XREAD and XREADGROUP block only with a BLOCK option).
std::optional<BlockingTimeoutArg> blocking_timeout_arg(const redis::Cmd& cmd, std::string_view name);
// Whether a command of this routing name can have a timeout argument at all.
bool may_have_timeout_arg(std::string_view name);

// The deadline for a blocking command: a duration, none for no deadline at all (a timeout of 0),
// or the error that fails the request before anything is sent.
redis::RespResult<std::optional<std::chrono::nanoseconds>> blocking_command_timeout(const redis::Cmd& cmd, size_t index,
                                                                                    int16_t divisor);

}  // namespace pelgo::client
