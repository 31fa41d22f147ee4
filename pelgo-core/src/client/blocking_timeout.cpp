/*
 * Derives the time limit for a command that itself tells the server how long to wait. The routing
 * name selects which argument holds the timeout and in which unit; that index and divisor then go
 * to the parser, which gives a duration in nanoseconds, an empty optional for no limit, or an
 * error. No state is kept between the two steps.
 */
#include "client/blocking_timeout.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cluster_routing.hpp"
#include "reply_conversions.hpp"

namespace pelgo::client {

using redis::RespError;
using redis::RespErrorKind;

namespace {

// Index of the first argument equal to `word` in any letter case; placeholders count.
std::optional<size_t> find_arg_ignore_case(const redis::Cmd& cmd, std::string_view word) {
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    auto arg = redis::cmd_arg_at(cmd, i);
    if (arg && redis::ascii_iequal(*arg, word)) return i;
  }
  return std::nullopt;
}

RespError index_error(std::string_view description, const redis::Cmd& cmd, size_t index) {
  auto name = routing_command_name(cmd);
  return RespError::with_detail(
      RespErrorKind::ResponseError, description,
      fmt::format("Expected to find timeout value at index {} for command {}.", index, name ? *name : std::string()));
}

RespError value_error(std::string_view description, double v) {
  std::string shown;
  redis::fmt_double_plain(shown, v);
  return RespError::with_detail(RespErrorKind::ResponseError, description,
                                fmt::format("Received timeout = {}.", shown));
}

}  // namespace

// Holds the same names that blocking_timeout_arg handles, so a new blocking command goes into
// both. The match is exact and expects upper case.
bool may_have_timeout_arg(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"WAIT",     "XREAD",    "XREADGROUP", "BLPOP",  "BRPOP", "BLMOVE",
                                               "BZPOPMIN", "BZPOPMAX", "BRPOPLPUSH", "BLMPOP", "BZMPOP"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

std::optional<BlockingTimeoutArg> blocking_timeout_arg(const redis::Cmd& cmd, std::string_view name) {
  if (name == "WAIT") return BlockingTimeoutArg{2, 1000};
  if (name == "XREAD" || name == "XREADGROUP") {
    auto block = find_arg_ignore_case(cmd, "BLOCK");
    if (!block) return std::nullopt;
    // The value follows the option word: in XREAD BLOCK 5000 STREAMS s 0 the word is at index 1,
    // so the result is index 2 with divisor 1000.
    return BlockingTimeoutArg{*block + 1, 1000};
  }
  if (name == "BLPOP" || name == "BRPOP" || name == "BLMOVE" || name == "BZPOPMIN" || name == "BZPOPMAX" ||
      name == "BRPOPLPUSH") {
    // The timeout is the last argument, however many keys come before it. The empty check keeps
    // size() - 1 from wrapping around.
    return BlockingTimeoutArg{cmd.args.empty() ? 0 : cmd.args.size() - 1, 1};
  }
  if (name == "BLMPOP" || name == "BZMPOP") return BlockingTimeoutArg{1, 1};
  return std::nullopt;
}

redis::RespResult<std::optional<std::chrono::nanoseconds>> blocking_command_timeout(const redis::Cmd& cmd, size_t index,
                                                                                    int16_t divisor) {
  auto arg = redis::cmd_arg_at(cmd, index);
  if (!arg) return redis::fail(index_error("Couldn't find timeout index", cmd, index));
  if (!redis::is_valid_utf8(*arg))
    return redis::fail(index_error("Failed to parse the timeout argument to string", cmd, index));
  double parsed = 0;
  if (!redis::parse_float_text(*arg, parsed))
    return redis::fail(index_error("Failed to parse the timeout argument to f64", cmd, index));

  const double v = parsed / static_cast<double>(divisor);
  if (v < 0) return redis::fail(value_error("Timeout cannot be negative", v));
  // Success with an empty optional means wait without limit; negative zero also ends here, since
  // it is not below 0.
  if (v == 0) return std::optional<std::chrono::nanoseconds>{};
  const double cap = static_cast<double>(MAX_BLOCKING_TIMEOUT_SECS);
  // Checked before the extension is added, so a timeout of exactly the cap is accepted.
  if (v > cap) return redis::fail(value_error("Timeout is out of range, max timeout is 2^32 - 1 (u32::MAX)", v));

  // The client waits a little longer than the server: BLPOP k 1.5 gives 1.5 + 0.5 = 2 seconds.
  // Close to the cap the sum is cut to the cap.
  const double extension = std::chrono::duration<double>(BLOCKING_TIMEOUT_EXTENSION).count();
  // NaN passes the range checks; it ends up at the cap.
  const double secs = std::isnan(v) ? cap : std::min(v + extension, cap);
  double whole = std::floor(secs);
  int64_t nanos = std::llround((secs - whole) * 1e9);
  // Rounding can fill a whole second: 1.9999999999 leaves a fraction that rounds to 1000000000
  // nanoseconds, which is carried to give 2 seconds and 0 nanoseconds.
  if (nanos >= 1'000'000'000) {
    whole += 1;
    nanos -= 1'000'000'000;
  }
  return std::optional<std::chrono::nanoseconds>(std::chrono::seconds(static_cast<int64_t>(whole)) +
                                                 std::chrono::nanoseconds(nanos));
}

}  // namespace pelgo::client
