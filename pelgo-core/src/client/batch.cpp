/*
 * Sends a batch of commands to a standalone or cluster client and turns the raw replies into one
 * array value. Both entry points first obtain the inner client, then fix a deadline, then
 * dispatch. A transaction and a pipeline share the same sending path and differ in the window of
 * replies they ask for, given as an offset and a count. The conversion step pairs replies with
 * commands by position, so the command list must stay alive and in order until the replies are in.
 */
#include "client/batch.hpp"

#include <fmt/format.h>

#include "client/value_conversion.hpp"
#include "cluster_async/pipeline_execution.hpp"

namespace pelgo::client {

using redis::RespError;
using redis::RespErrorKind;
using redis::RespResult;
using redis::RespValue;
using redis::ValueList;

namespace {

// The caller's timeout wins over the client's request timeout. An explicit 0 counts as given, so
// it yields a zero duration and does not fall back to the client's setting; 250 becomes
// 250,000,000 ns.
std::optional<std::chrono::nanoseconds> batch_timeout(const CoreClient& client, std::optional<uint32_t> timeout_ms) {
  if (timeout_ms) return std::chrono::nanoseconds(std::chrono::milliseconds(*timeout_ms));
  return client.request_timeout();
}

// A batch's own single-node route; a route to all nodes means nothing to a batch.
std::optional<redis::SingleNodeRouting> batch_node_route(const Routing& routing) {
  // No route and a route to all nodes both end as nullopt, which the cluster sender reads as
  // "route by keys".
  if (!routing || std::holds_alternative<RouteAllNodes>(*routing)) return std::nullopt;
  if (std::holds_alternative<RouteRandom>(*routing)) return redis::SingleNodeRouting{redis::Random{}};
  // A batch has no single command to route by, so an empty one is passed and only the caller's
  // route matters. A conversion that yields something other than a single node falls through to
  // nullopt, and the batch is then routed by its keys.
  auto converted = cluster_routing_of(redis::Cmd{}, std::nullopt, routing);
  if (auto* single = std::get_if<redis::SingleNodeRouting>(&converted)) return std::move(*single);
  return std::nullopt;
}

// A cluster batch: a route of the caller's takes it whole to that node; without one a
// transaction goes to its keys' node and a pipeline is split by node.
asio::awaitable<RespResult<ValueList>> send_cluster_batch(ClusterClient cluster,
                                                          std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                          size_t offset, size_t count, Routing routing,
                                                          std::optional<redis::cluster_async::BatchRetryFlags> flags,
                                                          std::optional<redis::aio::CallerDeadline> deadline) {
  namespace ca = redis::cluster_async;
  auto route = batch_node_route(routing);
  if (route) {
    auto whole = ca::route_pipeline(cluster.handle, std::move(pipeline), offset, count, std::move(route), flags);
    auto r = co_await run_until_deadline(deadline, std::move(whole));
    co_return r;
  }
  auto routed = ca::route_for_pipeline(cluster.handle, std::move(pipeline), offset, count, flags);
  auto r = co_await run_until_deadline(deadline, std::move(routed));
  co_return r;
}

// The deadline covers the wait for the node's connection and the replies.
asio::awaitable<RespResult<ValueList>> send_batch(InnerClient inner,
                                                  std::shared_ptr<const redis::CommandPipeline> pipeline, size_t offset,
                                                  size_t count, Routing routing,
                                                  std::optional<redis::cluster_async::BatchRetryFlags> flags,
                                                  std::optional<redis::aio::CallerDeadline> deadline) {
  // `inner` is this coroutine's own copy, so the pointer from get_if stays valid across the awaits
  // and its target may be moved from.
  if (auto* standalone = std::get_if<StandaloneClient>(&inner))
    co_return co_await standalone_send_pipeline(std::move(*standalone), std::move(pipeline), offset, count, deadline);
  if (auto* cluster = std::get_if<ClusterClient>(&inner)) {
    auto r = co_await send_cluster_batch(std::move(*cluster), std::move(pipeline), offset, count, std::move(routing),
                                         flags, deadline);
    co_return r;
  }
  // Reached only when the client holds neither a standalone nor a cluster connection; the batch
  // then fails without being sent.
  co_return redis::fail(RespError::described(RespErrorKind::ClientError, "Lazy client should have been initialized"));
}

// Asks for the EXEC reply alone. The server answers MULTI first, then acknowledges each of the n
// queued commands, so n + 1 replies are skipped and one is kept. With 3 commands, replies 0 to 3
// are passed over and reply 4 carries the results.
asio::awaitable<RespResult<RespValue>> dispatch_transaction(InnerClient inner,
                                                            std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                            Routing routing, bool raise_on_error,
                                                            std::optional<redis::aio::CallerDeadline> deadline) {
  const size_t n = pipeline->commands.size();
  // The pipeline is passed as a copy of the shared pointer, not moved, because its commands are
  // read again after the await to convert the reply.
  auto replies = co_await send_batch(std::move(inner), pipeline, n + 1, 1, std::move(routing), std::nullopt, deadline);
  if (!replies) co_return redis::fail(std::move(replies.error()));
  co_return convert_transaction_reply(std::move(*replies), pipeline->commands, n, n + 1, raise_on_error);
}

asio::awaitable<RespResult<RespValue>> dispatch_pipeline(InnerClient inner,
                                                         std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                         Routing routing, redis::cluster_async::BatchRetryFlags flags,
                                                         bool raise_on_error,
                                                         std::optional<redis::aio::CallerDeadline> deadline) {
  const size_t n = pipeline->commands.size();
  // A pipeline has no wrapping commands, so the window starts at 0 and covers all n replies.
  auto replies = co_await send_batch(std::move(inner), pipeline, 0, n, std::move(routing), flags, deadline);
  if (!replies) co_return redis::fail(std::move(replies.error()));
  co_return convert_batch_replies(pipeline->commands, std::move(*replies), raise_on_error);
}

}  // namespace

asio::awaitable<RespResult<RespValue>> core_send_transaction(CoreClient client,
                                                             std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                             Routing routing, std::optional<uint32_t> timeout_ms,
                                                             bool raise_on_error) {
  auto inner = co_await get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  // The clock starts once the inner client is available, so time spent obtaining it does not count
  // against the batch's timeout.
  const auto deadline = deadline_from_now(batch_timeout(client, timeout_ms));
  auto reply = co_await dispatch_transaction(std::move(*inner), std::move(pipeline), std::move(routing), raise_on_error,
                                             deadline);
  co_return reply;
}

asio::awaitable<RespResult<RespValue>> core_send_pipeline(CoreClient client,
                                                          std::shared_ptr<const redis::CommandPipeline> pipeline,
                                                          Routing routing, std::optional<uint32_t> timeout_ms,
                                                          bool raise_on_error, bool first_retry_flag,
                                                          bool second_retry_flag) {
  auto inner = co_await get_inner_client(client);
  if (!inner) co_return redis::fail(std::move(inner.error()));
  // Checked after the client is obtained, so a client failure is reported ahead of an empty
  // pipeline.
  if (pipeline->commands.empty())
    co_return redis::fail(RespError::described(RespErrorKind::ResponseError, "Received empty pipeline"));
  const auto deadline = deadline_from_now(batch_timeout(client, timeout_ms));
  // Only a cluster client retries the shares of a batch.
  const redis::cluster_async::BatchRetryFlags flags{first_retry_flag, second_retry_flag};
  auto reply = co_await dispatch_pipeline(std::move(*inner), std::move(pipeline), std::move(routing), flags,
                                          raise_on_error, deadline);
  co_return reply;
}

RespResult<RespValue> convert_transaction_reply(ValueList replies, const Commands& commands, size_t n, size_t offset,
                                                bool raise_on_error) {
  (void)n;
  if (replies.empty())
    return redis::fail(RespError::described(RespErrorKind::ResponseError, "Received empty response for transaction"));
  RespValue exec = std::move(replies.front());
  // EXEC answers nil when a watched key changed and nothing was run. That nil goes back as it is,
  // even with raise_on_error set, so callers can tell an aborted transaction from an empty array
  // of results.
  if (exec.is<redis::Nil>()) return exec;
  if (auto* arr = exec.get_if<redis::Array>())
    return convert_batch_replies(commands, std::move(arr->items), raise_on_error);
  // The caller passes n + 1 as the offset, so 2 means a transaction of one command. Its lone
  // non-array reply is wrapped in a list of one and converted like any other; with 3 commands the
  // offset is 4 and the same reply is an error.
  if (offset == 2) {
    ValueList one;
    one.push_back(std::move(exec));
    return convert_batch_replies(commands, std::move(one), raise_on_error);
  }
  return redis::fail(RespError::with_detail(RespErrorKind::ResponseError, "Received non-array response for transaction",
                                            fmt::format("(response was {})", value_kind_name(exec))));
}

// Used for pipelines and for the array inside an EXEC reply. The first reply that fails ends the
// whole conversion with its error, and the results converted so far are dropped.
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
    // The check runs before conversion, so a server error is returned as the batch's failure.
    // Without the flag, the reply goes straight to conversion and the loop carries on to later
    // commands.
    if (raise_on_error) {
      auto checked = redis::find_server_error(std::move(reply));
      if (!checked) return redis::fail(std::move(checked.error()));
      reply = std::move(*checked);
    }
    // The expected shape comes from the command at the same index, which is why the sizes had to
    // match above.
    auto converted = convert_reply(std::move(reply), expected_reply_shape(*commands[i]));
    if (!converted) return redis::fail(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return RespValue::array(std::move(out));
}

}  // namespace pelgo::client
