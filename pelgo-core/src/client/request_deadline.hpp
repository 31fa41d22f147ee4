// The request deadline of the client front: a command's or a batch's whole road, from the
// moment the client has it until its reply, counted as a timeout when it passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "aio/deadline.hpp"
#include "aio/multiplexed_connection.hpp"
#include "aio/task.hpp"
#include "telemetry_counters.hpp"
#include "types.hpp"

namespace pelgo::client {

namespace asio = boost::asio;

// The deadline of a request that starts now with `timeout`; none without a timeout.
inline std::optional<redis::aio::CallerDeadline> deadline_from_now(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return redis::aio::CallerDeadline{redis::aio::deadline_after(*timeout), *timeout};
}

// The operation's result, or "timed out" (counted as a timeout) when the deadline passes
// first. No timeout means no timer.
template <class T>
asio::awaitable<redis::RespResult<T>> run_with_deadline(std::optional<std::chrono::nanoseconds> timeout,
                                                        asio::awaitable<redis::RespResult<T>> op) {
  if (!timeout) co_return co_await std::move(op);
  auto r = co_await redis::aio::with_timeout(std::move(op), *timeout);
  if (r) co_return std::move(*r);
  telemetry::record_or_log(telemetry::CounterSlot::Timeout);
  co_return redis::fail(redis::aio::timed_out_error());
}

// The same, for a deadline that started earlier.
template <class T>
asio::awaitable<redis::RespResult<T>> run_until_deadline(std::optional<redis::aio::CallerDeadline> deadline,
                                                         asio::awaitable<redis::RespResult<T>> op) {
  std::optional<std::chrono::nanoseconds> left;
  if (deadline) left = std::max(deadline->at - redis::aio::Clock::now(), redis::aio::Clock::duration::zero());
  auto r = co_await run_with_deadline(left, std::move(op));
  co_return r;
}

}  // namespace pelgo::client
