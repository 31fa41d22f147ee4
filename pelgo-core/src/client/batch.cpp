#include "client/batch.hpp"

#include <fmt/format.h>

#include "client/value_conversion.hpp"

namespace pelgo::client {

using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using redis::ValueList;

namespace {

std::optional<std::chrono::nanoseconds> batch_timeout(const CoreClient& client, std::optional<uint32_t> timeout_ms) {
  if (timeout_ms) return std::chrono::nanoseconds(std::chrono::milliseconds(*timeout_ms));
  return client.request_timeout();
}

// The deadline covers the wait for the primary's connection and the replies.
asio::awaitable<RespResult<ValueList>> send_batch(InnerClient inner,
                                                  std::shared_ptr<const redis::CommandPipeline> pipeline, size_t offset,
                                                  size_t count, std::optional<redis::aio::CallerDeadline> deadline) {
  if (auto* standalone = std::get_if<StandaloneClient>(&inner))
    co_return co_await standalone_send_pipeline(std::move(*standalone), std::move(pipeline), offset, count, deadline);
  if (std::holds_alternative<LazyClientConfig>(inner))
    co_return redis::fail(RespError::described(RespErrorKind::ClientError, "Lazy client should have been initialized"));
  co_return redis::fail(cluster_batches_unsupported_error());
}

asio::awaitable<RespResult<RespValue>> dispatch_transaction(InnerClient inner,
                                                            std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                            bool raise_on_error,
                                                            std::optional<redis::aio::CallerDeadline> deadline) {
  const size_t n = pipeline->commands.size();
  auto replies = co_await send_batch(std::move(inner), pipeline, n + 1, 1, deadline);
  if (!replies) co_return redis::fail(std::move(replies.error()));
  co_return convert_transaction_reply(std::move(*replies), pipeline->commands, n, n + 1, raise_on_error);
}

asio::awaitable<RespResult<RespValue>> dispatch_pipeline(InnerClient inner,
                                                         std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                         bool raise_on_error,
                                                         std::optional<redis::aio::CallerDeadline> deadline) {
  auto replies = co_await send_batch(std::move(inner), pipeline, 0, pipeline->commands.size(), deadline);
  if (!replies) co_return redis::fail(std::move(replies.error()));
  co_return convert_batch_replies(pipeline->commands, std::move(*replies), raise_on_error);
}

}  // namespace

asio::awaitable<RespResult<RespValue>> core_send_transaction(CoreClient client,
                                                             std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                             Routing routing, std::optional<uint32_t> timeout_ms,
                                                             bool raise_on_error) {
  (void)routing;  // a standalone batch always goes to the primary
  auto inner = co_await get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  const auto deadline = deadline_from_now(batch_timeout(client, timeout_ms));
  auto reply = co_await dispatch_transaction(std::move(*inner), std::move(pipeline), raise_on_error, deadline);
  co_return reply;
}

asio::awaitable<RespResult<RespValue>> core_send_pipeline(CoreClient client,
                                                          std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                          Routing routing, std::optional<uint32_t> timeout_ms,
                                                          bool raise_on_error, bool first_retry_flag,
                                                          bool second_retry_flag) {
  (void)routing;
  (void)first_retry_flag;  // a standalone client does not retry batches
  (void)second_retry_flag;
  auto inner = co_await get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  if (pipeline->commands.empty())
    co_return redis::fail(RespError::described(RespErrorKind::ResponseError, "Received empty pipeline"));
  const auto deadline = deadline_from_now(batch_timeout(client, timeout_ms));
  auto reply = co_await dispatch_pipeline(std::move(*inner), std::move(pipeline), raise_on_error, deadline);
  co_return reply;
}

RespResult<RespValue> convert_transaction_reply(ValueList replies, const Commands& commands, size_t n, size_t offset,
                                                bool raise_on_error) {
  (void)n;
  if (replies.empty())
    return redis::fail(RespError::described(RespErrorKind::ResponseError, "Received empty response for transaction"));
  RespValue exec = std::move(replies.front());
  if (exec.is<redis::Nil>()) return exec;
  if (auto* arr = exec.get_if<redis::Array>())
    return convert_batch_replies(commands, std::move(arr->items), raise_on_error);
  if (offset == 2) {
    ValueList one;
    one.push_back(std::move(exec));
    return convert_batch_replies(commands, std::move(one), raise_on_error);
  }
  return redis::fail(RespError::with_detail(RespErrorKind::ResponseError, "Received non-array response for transaction",
                                            fmt::format("(response was {})", value_kind_name(exec))));
}

RespResult<RespValue> convert_batch_replies(const Commands& commands, ValueList replies, bool raise_on_error) {
  // A short or long reply list would pair replies with the wrong commands.
  if (replies.size() != commands.size())
    return redis::fail(
        RespError::with_detail(RespErrorKind::ResponseError, "Batch reply count does not match its command count",
                               fmt::format("expected {} replies, received {}", commands.size(), replies.size())));
  ValueList out;
  out.reserve(replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    RespValue reply = std::move(replies[i]);
    if (raise_on_error) {
      auto checked = redis::find_server_error(std::move(reply));
      if (!checked) return redis::fail(std::move(checked.error()));
      reply = std::move(*checked);
    }
    auto converted = convert_reply(std::move(reply), expected_reply_shape(*commands[i]));
    if (!converted) return redis::fail(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return RespValue::array(std::move(out));
}

}  // namespace pelgo::client
